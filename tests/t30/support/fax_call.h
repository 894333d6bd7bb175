#pragma once
// One fax call between the engine (build/Tarvik, driven by JSON lines on its standard input)
// and the independent fax machine build/tests/fax_peer, each a child process, on loopback. The
// engine opens a "g.711-rtp" or "t.38-udptl" channel towards the peer's port and runs one job;
// the call collects the job's status lines and the peer's report lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "tests/support/kept_outputs.h"

namespace tarvik::faxcall {

// The folder of the running test program (build/tests), where fax_peer is; Tarvik is one up.
inline std::string testBinDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

// A child with its standard input and output on pipes (or none) and its standard error in a
// file.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string> &argv, bool withInput, const std::string &errPath,
               const std::string &cwd = "") {
        int in[2] = {-1, -1}, out[2];
        if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) return false;
        // Made before fork: other threads may hold the allocator's lock at that moment, so the
        // child does nothing but async-signal-safe calls.
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        buf_.clear();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            if (withInput) dup2(in[0], 0);
            else {
                const int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
            }
            dup2(out[1], 1);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            for (int fd = 3; fd < 256; fd++) close(fd);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            execv(args[0], args.data());
            _exit(127);
        }
        if (withInput) {
            close(in[0]);
            in_ = in[1];
        }
        close(out[1]);
        out_ = out[0];
        return true;
    }
    // Every line read from now on is also appended to the file `path` ("": none).
    void keepLinesIn(const std::string &path) { kept_ = path; }
    void write(const std::string &line) {
        const std::string l = line + "\n";
        if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
    }
    // The next whole line within timeoutMs; false on time-out or end. With 0 it takes what the
    // child has written so far without waiting, so that a child that writes much never fills
    // its pipe and stops.
    bool readLine(std::string *line, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                kept::addLine(kept_, *line);
                return true;
            }
            if (out_ < 0) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
                if (left <= 0) return false;
                continue;
            }
            char chunk[65536];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                return false;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The child's output has ended (or was never there).
    bool ended() const { return out_ < 0 && buf_.find('\n') == std::string::npos; }
    // Waits up to timeoutMs for the exit; then SIGKILL. The exit status, or -1.
    int wait(int timeoutMs) {
        if (pid_ <= 0) return -1;
        int status = 0;
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            (void)wait(3000);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        in_ = out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
    std::string kept_;
};

// A UDP port of 127.0.0.1 that was free a moment ago (even, with the next one free too), never
// the same twice in this process, so that calls started together get different ports.
inline int freeUdpPort() {
    static std::mutex lock;
    static std::set<int> given;
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 100; attempt++) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof s;
        if (bind(a, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr *>(&s), &len) != 0) {
            close(a);
            continue;
        }
        const int port = ntohs(s.sin_port);
        close(a);
        if (port % 2 != 0 || port >= 65534) continue;
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        s.sin_port = htons(static_cast<uint16_t>(port + 1));
        const bool ok = bind(b, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0;
        close(b);
        if (ok && given.insert(port).second) return port;
    }
    return -1;
}

// One status line of a job, with the fields the tests look at.
struct Status {
    std::string status, errorText, compression, bffFile;
    int pagesCompleted = 0, ecm = 0, fineResolution = 0;
    int ecmTotalBlocks = 0, ecmErrorBlocks = 0, ecmRetransmissions = 0;
    int result = 0;  // a test layer's answer
    int ms = 0;      // when it came, in milliseconds since the job was sent
};

inline std::string textOf(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItem(o, key);
    return v != nullptr && (v->type & CJSON_KIND_MASK) == CJSON_STRING ? v->valuestring : "";
}
// A number, or a boolean as 0/1.
inline int numberOf(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItem(o, key);
    if (v == nullptr) return 0;
    const int kind = v->type & CJSON_KIND_MASK;
    return kind == CJSON_NUMBER ? static_cast<int>(v->valueint) : kind == CJSON_TRUE ? 1 : 0;
}

struct CallSetup {
    bool t38 = true;
    std::vector<std::string> peerArgs;  // after the ports
    std::string jobJson;                // the faxReceive/faxSend object without its closing brace
    int seconds = 90;                   // the whole call at most
    bool noPeer = false;     // nobody calls
    int peerGraceSeconds = 15;  // how long the peer may take to report after the job ended
    std::string engine = "Tarvik";   // the program in the build folder
    std::vector<std::string> firstLines;  // control lines sent once the engine is idle
    std::vector<std::string> lastLines;   // control lines sent after the job, before "exit"
    std::string keepAs = "call";  // its folder under TARVIK_TEST_KEEP, unique among a test's calls
};

struct CallResult {
    std::vector<Status> statuses;
    std::vector<std::string> peerLines;
    std::string failure;  // why the call could not be run, or ""
    int phaseE = -1;      // spandsp's completion code
    int exitMs = -1;      // from "exit" to the engine's end; -1 when it had to be killed
};

// Runs one call in `dir` (the engine's working folder and the job's imagePath).
inline CallResult runCall(const std::string &dir, const CallSetup &setup) {
    CallResult r;
    const std::string bin = testBinDir();
    const std::string keptDir = kept::folder(setup.keepAs);
    Child engine;
    if (!keptDir.empty()) engine.keepLinesIn(keptDir + "/engine.status");
    if (!engine.start({bin + "/../" + setup.engine, "stdio", "0", "P1"}, true, dir + "/engine.err", dir)) {
        r.failure = "engine not started";
        return r;
    }
    std::string line;
    if (!engine.readLine(&line, 10000) || line.find("100 idle") == std::string::npos) {
        r.failure = "no idle line from the engine: " + line;
        return r;
    }
    auto jobSent = std::chrono::steady_clock::now();
    // Every status line of a job; true for the end of one.
    auto statusLine = [&r, &jobSent](const std::string &l) {
        cJSON *o = cJSON_Parse(l.c_str());
        bool end = false;
        if (o != nullptr && cJSON_GetObjectItem(o, "jobId") != nullptr) {
            Status s;
            s.status = textOf(o, "status");
            s.errorText = textOf(o, "errorText");
            s.compression = textOf(o, "compression");
            s.bffFile = textOf(o, "bffFile");
            s.pagesCompleted = numberOf(o, "pagesCompleted");
            s.ecmTotalBlocks = numberOf(o, "ecmTotalBlocks");
            s.ecmErrorBlocks = numberOf(o, "ecmErrorBlocks");
            s.ecmRetransmissions = numberOf(o, "ecmRetransmissions");
            s.ecm = numberOf(o, "ecm");
            s.fineResolution = numberOf(o, "fineResolution");
            s.result = numberOf(o, "result");
            s.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - jobSent).count());
            r.statuses.push_back(s);
            end = s.status == "105 OPERATION FINISHED";
        }
        cJSON_Delete(o);
        return end;
    };
    for (const std::string &l : setup.firstLines) engine.write(l);
    // The far end's SDP and ours, as a call opens the channel: RTP decodes the payload types ours lists.
    auto sdpOf = [&setup](int port) {
        char sdp[512];
        if (setup.t38)
            snprintf(sdp, sizeof sdp,
                     "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n"
                     "m=image %d udptl t38\\r\\n",
                     port);
        else
            snprintf(sdp, sizeof sdp,
                     "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n"
                     "m=audio %d RTP/AVP 8\\r\\na=rtpmap:8 PCMA/8000\\r\\n",
                     port);
        return std::string(sdp);
    };
    // The answer whose "status" is `status` (the job's statuses on the way are kept); false when
    // none comes within 5 s. `port` receives its "localPort".
    auto awaitAnswer = [&](const char *status, int *port) {
        while (engine.readLine(&line, 5000)) {
            (void)statusLine(line);
            cJSON *o = cJSON_Parse(line.c_str());
            const bool found = o != nullptr && textOf(o, "status") == status;
            if (found && port != nullptr) *port = numberOf(o, "localPort");
            cJSON_Delete(o);
            if (found) return true;
        }
        return false;
    };
    Child peer;
    if (!keptDir.empty()) peer.keepLinesIn(keptDir + "/fax_peer.peer");
    bool peerDone = setup.noPeer;
    // The peer's port comes from the kernel's ephemeral range, where another program's socket may
    // take it before the peer binds it: that costs one more try, on a channel opened anew.
    for (int attempt = 0;; attempt++) {
        const int peerPort = freeUdpPort();
        engine.write(std::string("{\"command\":\"channelOpen\",\"channelName\":\"line\",\"mediaDriver\":\"") +
                     (setup.t38 ? "t.38-udptl" : "g.711-rtp") +
                     "\",\"timing\":\"master\",\"localIp\":\"IN IP4 127.0.0.1\",\"localPortLow\":20000,"
                     "\"localPortHigh\":29999,\"remoteSdp\":\"" + sdpOf(peerPort) + "\",\"localSdp\":\"" +
                     sdpOf(20000) + "\"}");
        int enginePort = -1;
        if (!awaitAnswer("101 channelOpened", &enginePort) || enginePort <= 0) {
            r.failure = "channel not opened";
            return r;
        }
        if (setup.noPeer) break;
        std::vector<std::string> argv = {bin + "/fax_peer", setup.t38 ? "t38" : "rtp", std::to_string(peerPort),
                                         std::to_string(enginePort)};
        argv.insert(argv.end(), setup.peerArgs.begin(), setup.peerArgs.end());
        if (peer.start(argv, false, dir + "/peer.err") && peer.readLine(&line, 10000) && line == "ready") break;
        peer.stop();
        if (attempt == 2) {
            r.failure = "peer not ready";
            return r;
        }
        engine.write("{\"command\":\"channelClose\",\"channelName\":\"line\",\"timing\":\"master\"}");
        if (!awaitAnswer("102 channelClosed", nullptr)) {
            r.failure = "channel not closed";
            return r;
        }
    }
    engine.write(setup.jobJson + ",\"imagePath\":\"" + dir + "\"}");
    jobSent = std::chrono::steady_clock::now();

    // The job's statuses until it has ended, with the peer's lines read in between.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setup.seconds);
    bool ended = false;
    auto peerLine = [&](const std::string &l) {
        r.peerLines.push_back(l);
        if (l.rfind("phase-e ", 0) == 0) r.phaseE = atoi(l.c_str() + 8);
        if (l == "end") peerDone = true;
    };
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        while (!peerDone && peer.readLine(&line, 0)) peerLine(line);
        if (engine.readLine(&line, 50)) ended = statusLine(line);
    }
    // The peer reports its own end of the call.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(setup.peerGraceSeconds);
    while (!peerDone && !peer.ended() && std::chrono::steady_clock::now() < grace)
        if (peer.readLine(&line, 200)) peerLine(line);
    if (!ended) r.failure = "the job did not end in time";
    for (const std::string &l : setup.lastLines) engine.write(l);
    engine.write("{\"command\":\"exit\",\"exitCode\":0}");
    const auto exitSent = std::chrono::steady_clock::now();
    // The answers to the last lines, until the engine's output ends with it (5 s at most).
    const auto quiet = exitSent + std::chrono::seconds(5);
    auto leftMs = [&quiet] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    quiet - std::chrono::steady_clock::now()).count());
    };
    while (engine.readLine(&line, leftMs())) (void)statusLine(line);
    if (engine.wait(5000) >= 0)
        r.exitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - exitSent).count());
    peer.stop();
    kept::files(keptDir, dir);
    return r;
}

}  // namespace tarvik::faxcall
