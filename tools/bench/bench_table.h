#pragma once
// The one report every bench prints: a table whose rows hold our figure, the figure we compare it
// with (a peer's or a floor's, named as which), their ratio with its spread over the repetitions,
// the goal and whether it is met.
//
// A bench registers its Google Benchmark cases as usual, runs them with benchRun (which keeps
// every repetition's figures and prints nothing of its own: no per-case lines, no library
// banner), then fills one BenchTable from the results and prints it:
//
//     int main(int argc, char **argv) {
//         BenchResults r = benchRun(argc, argv);
//         BenchTable t("json", "Tarvik", "Debian cJSON 1.7.15");
//         t.row("parse channelOpen (554 bytes)", r.time("parse/ours"), r.time("parse/cJSON"),
//               {Goal::ratioAtMost(0.70)});
//         t.floorRow("spawn /bin/true", r.time("launch/ours"), r.time("posixSpawnAlone"));
//         return t.print();
//     }
//
// How figures are measured, so that a verdict does not flip between two runs on one machine:
// - CPU time, not wall-clock time. A case's CPU figure is the CPU time of the thread that runs
//   it; a case whose work runs on other threads of the process (a pool, a libuv loop thread)
//   says so with ->MeasureProcessCPUTime() and its CPU figure is then the process's. time(),
//   perSecond() and medianTime() read this CPU figure; wallTime() and wallPerSecond() read the
//   wall clock, for the few figures that are a latency by nature (say so in the row's note).
// - Repetitions, interleaved: benchRun adds --benchmark_repetitions=kBenchRepetitions and
//   --benchmark_enable_random_interleaving=true unless the command line (or the case, with
//   ->Repetitions(n)) says otherwise, so ours and the peer's repetitions alternate in a random
//   order and a burst of load elsewhere falls on both sides.
// - A figure is the median of its repetitions and keeps every repetition's value with it. The
//   ratio is the median of the repetitions' ratios (the k-th repetition of ours over the k-th of
//   the other side's) and the spread column shows their least and greatest ("0.41-0.47"); a row
//   with nothing to compare shows our figure's own spread around its median ("-2.1/+3.4 %").
//   Absolute goals are decided on our median, ratio goals on the median ratio.
// - A bench with timing loops of its own (not Google Benchmark cases) hands in each repetition's
//   value with Figure::samples(kind, values), alternating ours and the peer's repetitions
//   itself, and gets the same median and spread. Measure those loops in CPU time too
//   (benchtable::threadCpuSeconds(), processCpuSeconds()).
//
// A row's comparison is a peer (row): an independent implementation doing the same work,
// configured as its users run it; or a floor (floorRow): the same system calls or library passes
// alone, which no implementation can beat. Never name a floor a peer.
//
// A peer that is not installed is a Figure::absent("kamailio is not installed"): the row says
// so and its ratio goal is "no peer figure", not an error.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchtable {

// How many repetitions of every case benchRun asks for unless told otherwise: enough for a
// median and a spread that mean something, few enough that a whole scripts/bench stays short.
inline constexpr int kBenchRepetitions = 7;

// Why a figure of a case that was not run (filtered out, or not registered) is absent.
inline constexpr const char *kDidNotRun = "did not run";

// threadCpuSeconds, processCpuSeconds: the CPU time the calling thread, or the whole process,
// has used so far, in seconds, for benches that time their own loops.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// median: the middle value (of two middle ones, their mean); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// How a figure reads. Times are in seconds and rates per second; each prints in the unit that
// suits its size.
enum class Kind { Time, Rate, Percent, Bytes, Count };

struct Figure {
    double      value = 0;  // the median of reps when there are several
    Kind        kind = Kind::Count;
    bool        present = false;
    std::string text;  // the unit of a Count, or why an absent figure is absent
    // Every repetition's value in the order they ran (empty for a single figure). A bench that
    // rescales value afterwards (value /= 1e6) needs not touch them: they are read relative to
    // their own median.
    std::vector<double> reps;

    static Figure time(double seconds) { return make(seconds, Kind::Time, ""); }
    static Figure rate(double perSecond) { return make(perSecond, Kind::Rate, ""); }
    static Figure percent(double pct) { return make(pct, Kind::Percent, ""); }
    static Figure bytes(double n) { return make(n, Kind::Bytes, ""); }
    static Figure count(double n, std::string unit) { return make(n, Kind::Count, std::move(unit)); }
    // samples: the figure of several repetitions (seconds for a Time, per second for a Rate):
    // their median, with the spread kept. No values make an absent figure.
    static Figure samples(Kind kind, std::vector<double> values, std::string unit = "") {
        if (values.empty()) return absent("no repetition");
        Figure f = make(median(values), kind, std::move(unit));
        if (values.size() > 1) f.reps = std::move(values);
        return f;
    }
    static Figure absent(std::string why) {
        Figure f;
        f.text = std::move(why);
        return f;
    }
    // none: the row has no peer figure (nothing to compare this one with).
    static Figure none() { return absent(""); }

    // scaled: the same figure times factor, every repetition with it (a time per page made a
    // time per second of audio, a rate from a count).
    Figure scaled(double factor) const {
        Figure f = *this;
        f.value *= factor;
        for (double &v : f.reps) v *= factor;
        return f;
    }
    // repetitions: each repetition's value at the scale of value (value alone for a single
    // figure).
    std::vector<double> repetitions() const {
        const double mid = median(reps);
        if (reps.empty() || mid == 0) return {value};
        std::vector<double> out;
        for (double v : reps) out.push_back(v * value / mid);
        return out;
    }

    std::string str() const {
        if (!present) return text.empty() ? "-" : text;
        char b[64];
        const double v = value;
        switch (kind) {
        case Kind::Time:
            if (v < 1e-6) snprintf(b, sizeof b, "%.1f ns", v * 1e9);
            else if (v < 1e-3) snprintf(b, sizeof b, "%.2f us", v * 1e6);
            else if (v < 1) snprintf(b, sizeof b, "%.2f ms", v * 1e3);
            else snprintf(b, sizeof b, "%.2f s", v);
            break;
        case Kind::Rate:
            if (v >= 1e6) snprintf(b, sizeof b, "%.2f M/s", v / 1e6);
            else if (v >= 1e3) snprintf(b, sizeof b, "%.1f k/s", v / 1e3);
            else snprintf(b, sizeof b, "%.1f /s", v);
            break;
        case Kind::Percent: snprintf(b, sizeof b, "%.1f %%", v); break;
        case Kind::Bytes:
            if (v >= 1024) snprintf(b, sizeof b, "%.2f KiB", v / 1024);
            else snprintf(b, sizeof b, "%.0f B", v);
            break;
        case Kind::Count:
            if (v == std::floor(v) && std::fabs(v) < 1e15) snprintf(b, sizeof b, "%.0f", v);
            else snprintf(b, sizeof b, "%.2f", v);
            return text.empty() ? b : std::string(b) + " " + text;
        }
        return b;
    }

private:
    static Figure make(double v, Kind k, std::string unit) {
        Figure f;
        f.value = v;
        f.kind = k;
        f.present = true;
        f.text = std::move(unit);
        return f;
    }
};

// One condition a row must meet: a bound on our figure, or on the ratio ours / peer.
struct Goal {
    enum class Test { AtMost, AtLeast, RatioAtMost, RatioAtLeast, Within };
    Test   test;
    Figure limit;       // AtMost, AtLeast; Within: the centre
    double bound = 0;   // RatioAtMost, RatioAtLeast: the ratio; Within: the tolerance

    static Goal atMost(Figure f) { return {Test::AtMost, std::move(f), 0}; }
    static Goal atLeast(Figure f) { return {Test::AtLeast, std::move(f), 0}; }
    static Goal ratioAtMost(double r) { return {Test::RatioAtMost, Figure::none(), r}; }
    static Goal ratioAtLeast(double r) { return {Test::RatioAtLeast, Figure::none(), r}; }
    // within: our figure is centre +- tolerance (in the centre's own unit).
    static Goal within(Figure centre, double tolerance) { return {Test::Within, std::move(centre), tolerance}; }

    std::string str() const {
        char b[64];
        switch (test) {
        case Test::AtMost: return "<= " + limit.str();
        case Test::AtLeast: return ">= " + limit.str();
        case Test::RatioAtMost: snprintf(b, sizeof b, "ratio <= %.2f", bound); return b;
        case Test::RatioAtLeast: snprintf(b, sizeof b, "ratio >= %.2f", bound); return b;
        case Test::Within: snprintf(b, sizeof b, " +- %g", bound); return limit.str() + b;
        }
        return "";
    }
};

enum class Verdict { NoGoal, Met, Missed, PeerAbsent, NotMeasured };

inline const char *verdictText(Verdict v) {
    switch (v) {
    case Verdict::NoGoal: return "-";
    case Verdict::Met: return "met";
    case Verdict::Missed: return "MISSED";
    case Verdict::PeerAbsent: return "no peer figure";
    case Verdict::NotMeasured: return "not measured";
    }
    return "";
}

class BenchTable {
public:
    // bench: the bench's name; ours: what is measured; peer: what it is measured against, a
    // peer or a floor ("" when the bench has no comparison, only goals).
    BenchTable(std::string bench, std::string ours, std::string peer)
        : bench_(std::move(bench)), ours_(std::move(ours)), peer_(std::move(peer)) {}

    // row: our figure beside a peer's (an independent implementation doing the same work).
    void row(std::string what, Figure ours, Figure peer, std::vector<Goal> goals = {}) {
        rows_.push_back({std::move(what), std::move(ours), std::move(peer), std::move(goals), false});
    }
    // floorRow: our figure beside a floor's (the same system calls or library passes alone).
    void floorRow(std::string what, Figure ours, Figure floor, std::vector<Goal> goals = {}) {
        rows_.push_back({std::move(what), std::move(ours), std::move(floor), std::move(goals), true});
    }
    // note: a line printed under the table (what a row's figure means, a peer's condition).
    void note(std::string line) { notes_.push_back(std::move(line)); }

    // print writes the table on standard output and returns 0 (a missed goal is a finding,
    // not a failure of the bench).
    int print() const {
        std::vector<std::vector<std::string>> cells = {
            {"what", "ours", "peer or floor", "ratio", "spread", "goal", "verdict"}};
        for (const Row &r : rows_) {
            // Cases left out by --benchmark_filter leave their rows out.
            if (!r.ours.present && r.ours.text == kDidNotRun) continue;
            std::string goals;
            for (const Goal &g : r.goals) goals += (goals.empty() ? "" : ", ") + g.str();
            std::string other = r.other.str();
            if (r.other.present || !r.other.text.empty()) other = (r.floor ? "floor " : "peer ") + other;
            cells.push_back({r.what, r.ours.str(), other, ratioText(r), spreadText(r), goals.empty() ? "-" : goals,
                             verdictText(verdict(r))});
        }
        std::vector<size_t> width(cells[0].size(), 0);
        for (const auto &line : cells)
            for (size_t c = 0; c < line.size(); c++) width[c] = std::max(width[c], line[c].size());
        printf("== %s: %s%s%s\n", bench_.c_str(), ours_.c_str(), peer_.empty() ? "" : " beside ", peer_.c_str());
        for (const auto &line : cells) {
            std::string out = " ";
            for (size_t c = 0; c < line.size(); c++) {
                out += " " + line[c];
                if (c + 1 < line.size()) out += std::string(width[c] - line[c].size() + 1, ' ');
            }
            printf("%s\n", out.c_str());
        }
        printf("  CPU time unless a note says otherwise; ratio: median over the repetitions of ours / peer or floor;\n"
               "  spread: the least and greatest of those ratios (without a ratio: our own range around our median)\n");
        for (const std::string &n : notes_) printf("  %s\n", n.c_str());
        printf("\n");
        fflush(stdout);
        return 0;
    }

private:
    struct Row {
        std::string       what;
        Figure            ours;
        Figure            other;  // the peer's or the floor's
        std::vector<Goal> goals;
        bool              floor;
    };

    static bool hasRatio(const Row &r) {
        return r.ours.present && r.other.present && r.ours.kind == r.other.kind && r.other.value != 0;
    }
    // ratios: ours over the other side's, repetition by repetition when both have as many;
    // otherwise every value of ours over every value of theirs.
    static std::vector<double> ratios(const Row &r) {
        const std::vector<double> a = r.ours.repetitions(), b = r.other.repetitions();
        std::vector<double> out;
        if (a.size() == b.size()) {
            for (size_t i = 0; i < a.size(); i++)
                if (b[i] != 0) out.push_back(a[i] / b[i]);
        } else {
            for (double x : a)
                for (double y : b)
                    if (y != 0) out.push_back(x / y);
        }
        return out;
    }
    static double ratio(const Row &r) { return median(ratios(r)); }
    static std::string ratioText(const Row &r) {
        if (!hasRatio(r)) return "-";
        char b[32];
        snprintf(b, sizeof b, "%.2f", ratio(r));
        return b;
    }
    static std::string spreadText(const Row &r) {
        char b[64];
        if (hasRatio(r)) {
            const std::vector<double> v = ratios(r);
            if (v.size() < 2) return "-";
            snprintf(b, sizeof b, "%.2f-%.2f", *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
            return b;
        }
        if (!r.ours.present || r.ours.reps.size() < 2 || r.ours.value == 0) return "-";
        const std::vector<double> v = r.ours.repetitions();
        const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
        snprintf(b, sizeof b, "-%.1f/+%.1f %%", 100 * std::fabs(r.ours.value - lo) / std::fabs(r.ours.value),
                 100 * std::fabs(hi - r.ours.value) / std::fabs(r.ours.value));
        return b;
    }
    static Verdict verdict(const Row &r) {
        if (r.goals.empty()) return Verdict::NoGoal;
        if (!r.ours.present) return Verdict::NotMeasured;
        bool met = true;
        for (const Goal &g : r.goals) {
            const double v = r.ours.value;
            switch (g.test) {
            case Goal::Test::AtMost: met = met && v <= g.limit.value; break;
            case Goal::Test::AtLeast: met = met && v >= g.limit.value; break;
            case Goal::Test::Within: met = met && std::fabs(v - g.limit.value) <= g.bound; break;
            case Goal::Test::RatioAtMost:
            case Goal::Test::RatioAtLeast: {
                if (!hasRatio(r)) return r.other.present ? Verdict::NotMeasured : Verdict::PeerAbsent;
                const double q = ratio(r);
                met = met && (g.test == Goal::Test::RatioAtMost ? q <= g.bound : q >= g.bound);
                break;
            }
            }
        }
        return met ? Verdict::Met : Verdict::Missed;
    }

    std::string       bench_, ours_, peer_;
    std::vector<Row>  rows_;
    std::vector<std::string> notes_;
};

// The figures of every Google Benchmark case that ran, by the name the library gives it
// ("name", "name/8", "name/log:2/depth:16", "name/threads:4", "name/repeats:5", ...). Each is
// the median of the case's repetitions, with every repetition's value kept (Figure::reps).
class BenchResults : public benchmark::BenchmarkReporter {
public:
    // The library's context banner ("Library was built as DEBUG", CPU caches) is left out:
    // it says nothing about our figures.
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Case &c = cases_[run.benchmark_name()];
            if (run.error_occurred) {
                if (c.reps.empty() && c.error.empty()) c.error = run.error_message.empty() ? "failed" : run.error_message;
                continue;
            }
            const double toSeconds = 1.0 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Rep rep;
            rep.cpuSeconds = run.GetAdjustedCPUTime() * toSeconds;
            rep.realSeconds = run.GetAdjustedRealTime() * toSeconds;
            for (const auto &[key, counter] : run.counters) rep.counters[key] = counter.value;
            c.error.clear();
            c.reps.push_back(std::move(rep));
        }
    }

    // time: CPU time per iteration (the thread's, or the process's for a case that measures
    // process CPU time). cpu is the same figure under its older name, and so is medianTime.
    Figure time(const std::string &name) const {
        return figure(name, Kind::Time, "", [](const Rep &r) { return r.cpuSeconds; });
    }
    Figure cpu(const std::string &name) const { return time(name); }
    Figure medianTime(const std::string &name) const { return time(name); }
    // perSecond: iterations per second of CPU time (1 / time).
    Figure perSecond(const std::string &name) const {
        return figure(name, Kind::Rate, "", [](const Rep &r) { return r.cpuSeconds > 0 ? 1 / r.cpuSeconds : 0; });
    }
    // wallTime, wallPerSecond: the same from the wall clock (real time), which counts whatever
    // else the machine ran meanwhile; only for a figure that is a latency by nature.
    Figure wallTime(const std::string &name) const {
        return figure(name, Kind::Time, "", [](const Rep &r) { return r.realSeconds; });
    }
    Figure wallPerSecond(const std::string &name) const {
        return figure(name, Kind::Rate, "", [](const Rep &r) { return r.realSeconds > 0 ? 1 / r.realSeconds : 0; });
    }
    // counter: a user counter's value as the library reports it (a rate counter against the
    // case's CPU time unless the case measures wall-clock time), absent when the case lacks it.
    Figure counter(const std::string &name, const std::string &key, Kind kind, std::string unit = "") const {
        auto it = cases_.find(name);
        if (it != cases_.end() && it->second.error.empty())
            for (const Rep &r : it->second.reps)
                if (r.counters.find(key) == r.counters.end()) return Figure::absent("no " + key);
        return figure(name, kind, std::move(unit), [&](const Rep &r) { return r.counters.at(key); });
    }
    // error: why the case did not give figures ("" when it did).
    std::string error(const std::string &name) const {
        auto it = cases_.find(name);
        return it == cases_.end() ? kDidNotRun : it->second.error;
    }

private:
    struct Rep {
        double                        realSeconds = 0;
        double                        cpuSeconds = 0;
        std::map<std::string, double> counters;
    };
    struct Case {
        std::string      error;  // set while no repetition has succeeded
        std::vector<Rep> reps;   // in the order they ran
    };

    template <typename F>
    Figure figure(const std::string &name, Kind kind, std::string unit, F value) const {
        auto it = cases_.find(name);
        if (it == cases_.end()) return Figure::absent(kDidNotRun);
        if (!it->second.error.empty()) return Figure::absent(it->second.error);
        std::vector<double> values;
        for (const Rep &r : it->second.reps) values.push_back(value(r));
        return Figure::samples(kind, std::move(values), std::move(unit));
    }

    std::map<std::string, Case> cases_;
};

// benchRun runs the registered cases (honouring the library's own options, such as
// --benchmark_filter and --benchmark_min_time) without printing, and returns their figures.
// Unless the command line sets them, every case runs kBenchRepetitions times and the
// repetitions of all cases are interleaved in a random order.
inline BenchResults benchRun(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    auto given = [&](const char *flag) {
        for (char *a : args)
            if (std::strncmp(a, flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(kBenchRepetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    BenchResults results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    return results;
}

}  // namespace benchtable
