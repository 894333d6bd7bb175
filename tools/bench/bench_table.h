#pragma once
// The one report every bench prints: a table whose rows hold our figure, the peer's figure,
// their ratio, the goal and whether it is met.
//
// A bench registers its Google Benchmark cases as usual, runs them with benchRun (which keeps
// every case's figures and prints nothing of its own: no per-case lines, no library banner),
// then fills one BenchTable from the results and prints it:
//
//     int main(int argc, char **argv) {
//         BenchResults r = benchRun(argc, argv);
//         BenchTable t("json", "Tarvik", "Debian cJSON 1.7.15");
//         t.row("parse channelOpen (554 bytes)", r.time("parse/ours"), r.time("parse/cJSON"),
//               {Goal::ratioAtMost(0.70)});
//         return t.print();
//     }
//
// A peer that is not installed is a Figure::absent("kamailio is not installed"): the row says
// so and its ratio goal is "peer absent", not an error.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchtable {

// Why a figure of a case that was not run (filtered out, or not registered) is absent.
inline constexpr const char *kDidNotRun = "did not run";

// How a figure reads. Times are in seconds and rates per second; each prints in the unit that
// suits its size.
enum class Kind { Time, Rate, Percent, Bytes, Count };

struct Figure {
    double      value = 0;
    Kind        kind = Kind::Count;
    bool        present = false;
    std::string text;  // the unit of a Count, or why an absent figure is absent

    static Figure time(double seconds) { return {seconds, Kind::Time, true, ""}; }
    static Figure rate(double perSecond) { return {perSecond, Kind::Rate, true, ""}; }
    static Figure percent(double pct) { return {pct, Kind::Percent, true, ""}; }
    static Figure bytes(double n) { return {n, Kind::Bytes, true, ""}; }
    static Figure count(double n, std::string unit) { return {n, Kind::Count, true, std::move(unit)}; }
    static Figure absent(std::string why) { return {0, Kind::Count, false, std::move(why)}; }
    // none: the row has no peer figure (nothing to compare this one with).
    static Figure none() { return absent(""); }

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
    // bench: the bench's name; ours: what is measured; peer: what it is measured against
    // ("" when the bench has no peer, only goals).
    BenchTable(std::string bench, std::string ours, std::string peer)
        : bench_(std::move(bench)), ours_(std::move(ours)), peer_(std::move(peer)) {}

    void row(std::string what, Figure ours, Figure peer, std::vector<Goal> goals = {}) {
        rows_.push_back({std::move(what), std::move(ours), std::move(peer), std::move(goals)});
    }
    // note: a line printed under the table (what a row's figure means, a peer's condition).
    void note(std::string line) { notes_.push_back(std::move(line)); }

    // print writes the table on standard output and returns 0 (a missed goal is a finding,
    // not a failure of the bench).
    int print() const {
        std::vector<std::vector<std::string>> cells = {{"what", "ours", "peer", "ours/peer", "goal", "verdict"}};
        for (const Row &r : rows_) {
            // Cases left out by --benchmark_filter leave their rows out.
            if (!r.ours.present && r.ours.text == kDidNotRun) continue;
            std::string goals;
            for (const Goal &g : r.goals) goals += (goals.empty() ? "" : ", ") + g.str();
            cells.push_back({r.what, r.ours.str(), r.peer.str(), ratioText(r), goals.empty() ? "-" : goals,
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
        for (const std::string &n : notes_) printf("  %s\n", n.c_str());
        printf("\n");
        fflush(stdout);
        return 0;
    }

private:
    struct Row {
        std::string       what;
        Figure            ours;
        Figure            peer;
        std::vector<Goal> goals;
    };

    static bool hasRatio(const Row &r) {
        return r.ours.present && r.peer.present && r.ours.kind == r.peer.kind && r.peer.value != 0;
    }
    static std::string ratioText(const Row &r) {
        if (!hasRatio(r)) return "-";
        char b[32];
        snprintf(b, sizeof b, "%.2f", r.ours.value / r.peer.value);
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
                if (!hasRatio(r)) return r.peer.present ? Verdict::NotMeasured : Verdict::PeerAbsent;
                const double ratio = v / r.peer.value;
                met = met && (g.test == Goal::Test::RatioAtMost ? ratio <= g.bound : ratio >= g.bound);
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
// ("name", "name/8", "name/log:2/depth:16", "name/threads:4", ...).
class BenchResults : public benchmark::BenchmarkReporter {
public:
    // The library's context banner ("Library was built as DEBUG", CPU caches) is left out:
    // it says nothing about our figures.
    bool ReportContext(const Context &) override { return true; }
    // Of a case run several times (--benchmark_repetitions), the least time is kept: on a
    // shared machine other loads only ever add time.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const double toSeconds = 1.0 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double cpu = run.GetAdjustedCPUTime() * toSeconds;
            auto [it, fresh] = cases_.try_emplace(run.benchmark_name());
            Case &c = it->second;
            if (run.error_occurred) {
                if (fresh) c.error = run.error_message.empty() ? "failed" : run.error_message;
                continue;
            }
            const double real = run.GetAdjustedRealTime() * toSeconds;
            if (!c.error.empty()) c.reals.clear();
            c.reals.push_back(real);
            const bool better = fresh || !c.error.empty() || cpu < c.cpuSeconds;
            c.realSeconds = fresh || !c.error.empty() ? real : std::min(c.realSeconds, real);
            if (!better) continue;
            c.error.clear();
            c.cpuSeconds = cpu;
            c.counters.clear();
            for (const auto &[key, counter] : run.counters) c.counters[key] = counter.value;
        }
    }

    // time: real (wall-clock) time per iteration; cpu: CPU time per iteration; counter: a
    // user counter's value as the library reports it. Each is absent, with the reason, when the
    // case did not run or stopped with an error.
    Figure time(const std::string &name) const { return figure(name, [](const Case &c) { return Figure::time(c.realSeconds); }); }
    Figure cpu(const std::string &name) const { return figure(name, [](const Case &c) { return Figure::time(c.cpuSeconds); }); }
    // medianTime: the median of the repetitions' real times (of two middle ones, their mean), for
    // a ratio that one lucky repetition of either side must not decide.
    Figure medianTime(const std::string &name) const {
        return figure(name, [](const Case &c) {
            std::vector<double> v = c.reals;
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            return Figure::time(n == 0 ? c.realSeconds : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
        });
    }
    // perSecond: iterations per second of real time (1 / time).
    Figure perSecond(const std::string &name) const {
        return figure(name, [](const Case &c) { return Figure::rate(c.realSeconds > 0 ? 1 / c.realSeconds : 0); });
    }
    Figure counter(const std::string &name, const std::string &key, Kind kind, std::string unit = "") const {
        return figure(name, [&](const Case &c) {
            auto it = c.counters.find(key);
            if (it == c.counters.end()) return Figure::absent("no " + key);
            Figure f{it->second, kind, true, unit};
            return f;
        });
    }
    // error: why the case did not give figures ("" when it did).
    std::string error(const std::string &name) const {
        auto it = cases_.find(name);
        return it == cases_.end() ? kDidNotRun : it->second.error;
    }

private:
    struct Case {
        std::string                   error;
        double                        realSeconds = 0;
        double                        cpuSeconds = 0;
        std::map<std::string, double> counters;
        std::vector<double>           reals;  // every repetition's real time
    };

    template <typename F>
    Figure figure(const std::string &name, F make) const {
        auto it = cases_.find(name);
        if (it == cases_.end()) return Figure::absent(kDidNotRun);
        if (!it->second.error.empty()) return Figure::absent(it->second.error);
        return make(it->second);
    }

    std::map<std::string, Case> cases_;
};

// benchRun runs the registered cases (honouring the library's own options, such as
// --benchmark_filter and --benchmark_min_time) without printing, and returns their figures.
inline BenchResults benchRun(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    BenchResults results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    return results;
}

}  // namespace benchtable
