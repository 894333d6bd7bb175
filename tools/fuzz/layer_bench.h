#pragma once
// What the fuzz targets of the engine's layers share: the framework set up once per process with
// the layers a target names, channels on a driver that only records what it is told, commands
// through the control dispatch, received bytes pushed up and transmit blocks taken off as a modem
// would, and the session timers run by hand on a clock the input moves. Every log line is
// formatted and dropped; of the status lines the last is kept. Files go into one temporary folder
// of the process, emptied after every input and removed at exit.
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <uv.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "runtime/my_malloc.h"

namespace tarvik::fuzz {

inline int64_t benchNowUs = 1;
inline int64_t benchClock() { return benchNowUs; }

// The last status line sent, for the targets that check an outcome. With TK_FUZZ_VERBOSE set
// in the environment every status and log line is printed, to see where an input leads.
inline std::string benchLastSent;
inline int keepSend(void *, const char *text) {
    static const bool verbose = getenv("TK_FUZZ_VERBOSE") != nullptr;
    if (verbose) fprintf(stderr, "%s\n", text);
    benchLastSent = text;
    return 0;
}

// Formats every line, so that a bad argument of a log line is read like any other; prints it
// with TK_FUZZ_VERBOSE.
inline void dropLog(int, const char *, const char *fmt, va_list args) {
    static const bool verbose = getenv("TK_FUZZ_VERBOSE") != nullptr;
    char line[2048];
    vsnprintf(line, sizeof line, fmt, args);
    if (verbose) fprintf(stderr, "%s\n", line);
}

inline int benchDriverHandle;
inline void *benchOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *,
                       TkPushRxFn, TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &benchDriverHandle;
}
inline int benchCtrl(void *, int code, DrvCtlParam *) { return code == DRVCTL_SET_RX_MODE ? 0 : -1; }
inline int64_t benchTick(void *, int64_t) { return 0; }
inline void benchClose(void *) {}
inline const TkMediaDriver benchDriver = {
    .name = "fuzz", .Open = benchOpen, .Ctrl = benchCtrl, .Tick = benchTick, .Close = benchClose};
inline int benchCarriesT38(void *) { return 1; }
inline const TkMediaDriver benchT38Driver = {.name = "fuzz-t38", .Open = benchOpen, .Ctrl = benchCtrl,
                                             .Tick = benchTick, .Close = benchClose, .CarriesT38 = benchCarriesT38};
inline const TkMediaDriverEntry benchDrivers[] = {{.prefix = "g.711-", .driver = &benchDriver},
                                                  {.prefix = "t.38-", .driver = &benchT38Driver}};

inline ClientIo benchIo;
inline std::string benchDir;

// The folder holds only plain files: nothing a target makes goes deeper.
inline void emptyBenchDir() {
    if (DIR *d = opendir(benchDir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((benchDir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

inline void removeBenchDir() {
    if (benchDir.empty()) return;
    emptyBenchDir();
    rmdir(benchDir.c_str());
}

// Sets the framework up once with `layers` registered; returns the temporary folder.
inline const std::string &benchInit(std::initializer_list<TkProtocolInterface *> layers) {
    if (!benchDir.empty()) return benchDir;
    char pattern[] = "/tmp/tarvik-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    benchDir = pattern;
    atexit(removeBenchDir);
    memset(&benchIo, 0, sizeof benchIo);
    listInitHead(&benchIo.sessions, nullptr, nullptr, nullptr);
    tkInit(&benchIo, "fuzz", 0, "P1", keepSend, dropLog, stopSession);
    tkSetMediaDrivers(benchDrivers);
    for (TkProtocolInterface *layer : layers) tkAddProtocol(layer);
    tkSetManualTime(benchClock);
    return benchDir;
}

// Writes `bytes` as the file `name` in the folder; its path.
inline std::string benchWriteFile(const char *name, std::span<const uint8_t> bytes) {
    const std::string path = benchDir + "/" + name;
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// A channel on the recording driver under the name of a G.711 driver, or on the one that carries
// T.38 under "t.38-udptl".
inline TkChannel *benchChannel(const char *name, bool t38 = false) {
    MediaSettings settings{};
    return tkCreateChannel(name, "127.0.0.1", 0, 0, t38 ? "t.38-udptl" : "g.711-fuzz", TK_TIMING_SLAVE, &settings);
}

inline void benchCommand(const std::string &json) { (void)processJsonMsg(&benchIo, json.c_str()); }

// Pushes a receive event up as the modem does, its bytes from a copy of exactly their length so
// that a read past them is caught.
inline void benchPush(TkChannel *channel, int event, int signal, std::span<const uint8_t> bytes = {}) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
    tkMdmPushRx(channel, copy.get(), static_cast<int>(bytes.size()), tkRxEvent(event, signal));
}

// Moves the clock on and runs the session timers that came due.
inline void benchAdvanceMs(int ms) {
    benchNowUs += static_cast<int64_t>(ms) * 1000;
    (void)tkRunDueTimers();
}

// Takes every queued transmit block off as the modem would (their completion runs the layer's
// transmit events); at most `limit` blocks, as a layer may keep queueing.
inline void benchDrainTx(TkChannel *channel, int limit = 256) {
    TkPullData d{};
    for (int i = 0; i < limit; i++) {
        d = TkPullData{};
        (void)tkMdmPullTx(channel, &d);
        if (d.payload == nullptr) return;
        tkMdmSeekTx(channel, d.fill - d.readOffset);
    }
}

// Runs what is ready on the loop, waits for the jobs on the worker pool (page and document
// workers) to come back, and lets closed handles finish. Never blocks on handles that only
// stay open.
inline void benchRunLoop() {
    uv_loop_t *loop = uv_default_loop();
    uv_run(loop, UV_RUN_NOWAIT);
    while (loop->active_reqs.count > 0) uv_run(loop, UV_RUN_ONCE);
    uv_run(loop, UV_RUN_NOWAIT);
}

// Ends every job and channel, lets the loop finish what they left, hands the name of every file
// they left to `inspect` (when given) and empties the folder.
inline void benchEnd(void (*inspect)(const std::string &path) = nullptr) {
    closeAllInstances(&benchIo);
    benchRunLoop();
    if (inspect != nullptr) {
        if (DIR *d = opendir(benchDir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_type == DT_REG) inspect(benchDir + "/" + e->d_name);
            closedir(d);
        }
    }
    emptyBenchDir();
}

// The tracked allocator's blocks are all on its lists, so the leak checker never sees one lost:
// they are counted from the allocator's own report (written to standard error, which is caught
// meanwhile).
inline int benchLiveBlocks() {
    const int caught = memfd_create("live-blocks", 0);
    const int saved = dup(STDERR_FILENO);
    if (caught < 0 || saved < 0 || dup2(caught, STDERR_FILENO) < 0) abort();
    my_mallocPrint();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string report;
    char buffer[4096];
    ssize_t n;
    lseek(caught, 0, SEEK_SET);
    while ((n = read(caught, buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(caught);
    int blocks = 0;
    for (size_t at = report.find("unfreed memory"); at != std::string::npos; at = report.find("unfreed memory", at + 1))
        blocks++;
    return blocks;
}

// Counts the tracked blocks when an input starts and stops the process when its end leaves more
// (after the first input, which may set up what lives as long as the process).
struct TrackedBlocks {
    int before = benchLiveBlocks();
    ~TrackedBlocks() {
        static int inputs = 0;
        if (inputs++ == 0) return;
        if (benchLiveBlocks() > before) {
            fprintf(stderr, "fuzz: tracked blocks left behind by the input:\n");
            my_mallocPrint();
            abort();
        }
    }
};

[[noreturn]] inline void benchFail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// Reads the input as it goes: a byte, or 0 past its end.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    int records = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // Up to `n` bytes where they stand.
    std::span<const uint8_t> take(size_t n) {
        const size_t got = n < size - pos ? n : size - pos;
        pos += got;
        return {data + pos - got, got};
    }
    // A length octet and up to that many bytes.
    std::span<const uint8_t> counted() { return take(byte()); }
    // The octet that starts the next record, while input is left; at most 512 records.
    bool next(uint8_t *op) {
        if (!more() || records++ >= 512) return false;
        *op = byte();
        return true;
    }
};

}  // namespace tarvik::fuzz
