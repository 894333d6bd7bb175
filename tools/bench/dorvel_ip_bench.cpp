// The IP transport under load, each figure beside its peer.
//
// UDP echo (in-process): a client on the same event base sends `depth` datagrams and
// waits for every answer. udpEchoLibevent is a plain libevent echo (recvfrom, sendto);
// udpEchoScript goes through the daemon: its UDP server, the bus, the Lua instance
// "Echo:0" answering with dv.msgTx, and the send path back out. Goal: the script's
// rate is at least 60% of libevent's ("pct_of_libevent", shown when the libevent echo
// of the same depth ran before it). Args: log level (2 is the daemon's default, -1
// silences the log), depth.
//
// Stateless SIP (out of process): sipp sends OPTIONS over UDP to a Dorvel process
// answering from examples/Options.lua, and to Kamailio (the peer, when kamailio is on
// PATH; otherwise the run says it is absent) run as its users run it for speed: the TLSF
// allocator, one UDP worker, KSR.sl.sl_send_reply from app_lua. Each repetition starts
// the server afresh, warms it up and measures one sipp run; the table gives the median
// over the repetitions of the server's CPU time per request (all its processes and
// threads; goal: Dorvel at its default log level at most 0.7 of Kamailio) with the
// spread beside it, and sipp's wall time per request, which sipp's own pace sets.
//
// The floor (depth 1, level 2): the plain echo, a bare call of the echo script from C
// (bareLuaCall) and the formatting of the three log lines a datagram makes
// (threeLogLines); the table gives its rate and how far above it the script echo is.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <lua.hpp>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "scripting/dorvellua.h"
#include "scripting/lua_heap.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

extern char **environ;

namespace {

using namespace dorvel;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramLength = 100;

// A UDP port on the wildcard address that was free a moment ago.
int freeUdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    socklen_t length = sizeof sin;
    bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    getsockname(s, reinterpret_cast<sockaddr *>(&sin), &length);
    close(s);
    return ntohs(sin.sin_port);
}

sockaddr_in loopback(int port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

std::string tempDir() {
    char pattern[] = "/tmp/dorvel-ipbench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

void writeText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// ---- UDP echo ----

// The client side of the echo: a connected socket on the same event base, and a
// watchdog that ends a wait when answers stop coming (a lost datagram).
class EchoClient {
public:
    EchoClient(event_base *base, int port) : base_(base) {
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = loopback(port);
        connect(socket_, reinterpret_cast<sockaddr *>(&to), sizeof to);
        evutil_make_socket_nonblocking(socket_);
        memset(datagram_, 'x', sizeof datagram_);
        read_ = event_new(base, socket_, EV_READ | EV_PERSIST, onRead, this);
        watchdog_ = event_new(base, -1, EV_PERSIST, onWatchdog, this);
        timeval second = {1, 0};
        event_add(read_, nullptr);
        event_add(watchdog_, &second);
    }
    ~EchoClient() {
        event_free(read_);
        event_free(watchdog_);
        close(socket_);
    }

    // roundTrips sends depth datagrams and runs the loop until all came back; false
    // when one was lost or came back changed.
    bool roundTrips(int depth) {
        due_ = depth;
        for (int i = 0; i < depth; ++i)
            if (send(socket_, datagram_, sizeof datagram_, 0) != static_cast<ssize_t>(sizeof datagram_))
                return false;
        event_base_loop(base_, 0);
        return due_ == 0 && !failed_;
    }

private:
    static void onRead(evutil_socket_t socket, short, void *arg) noexcept {
        auto *self = static_cast<EchoClient *>(arg);
        char answer[2 * kDatagramLength];
        for (;;) {
            ssize_t n = recv(socket, answer, sizeof answer, 0);
            if (n < 0) break;
            if (n != static_cast<ssize_t>(kDatagramLength) ||
                memcmp(answer, self->datagram_, kDatagramLength) != 0)
                self->failed_ = true;
            ++self->received_;
            --self->due_;
        }
        if (self->due_ <= 0 || self->failed_) event_base_loopbreak(self->base_);
    }
    static void onWatchdog(evutil_socket_t, short, void *arg) noexcept {
        auto *self = static_cast<EchoClient *>(arg);
        if (self->due_ > 0 && self->received_ == self->receivedAtLastTick_) {
            self->failed_ = true;
            event_base_loopbreak(self->base_);
        }
        self->receivedAtLastTick_ = self->received_;
    }

    event_base *base_;
    int socket_;
    event *read_;
    event *watchdog_;
    char datagram_[kDatagramLength];
    int due_ = 0;
    bool failed_ = false;
    long received_ = 0;
    long receivedAtLastTick_ = 0;
};

// Datagrams per second of the libevent echo, by depth, for the script's comparison.
std::map<int64_t, double> libeventRate;

// Runs the echo benchmark loop; returns datagrams per second (0 on failure).
double runEcho(benchmark::State &state, event_base *base, int port, int depth) {
    EchoClient client(base, port);
    if (!client.roundTrips(depth)) {  // warms up: the script instance, the sender's record
        state.SkipWithError("the echo did not answer");
        return 0;
    }
    auto start = Clock::now();
    for (auto _ : state) {
        if (!client.roundTrips(depth)) {
            state.SkipWithError("a datagram was lost or changed");
            return 0;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * depth);
    return seconds > 0 ? static_cast<double>(state.iterations()) * depth / seconds : 0;
}

void plainEchoRead(evutil_socket_t socket, short, void *) noexcept {
    char datagram[IP_DATAGRAM_MAX + 1];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n > 0)
        sendto(socket, datagram, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
               length);
}

void udpEchoLibevent(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    event_base *base = event_base_new();
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = loopback(0);
    socklen_t length = sizeof sin;
    bind(server, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    getsockname(server, reinterpret_cast<sockaddr *>(&sin), &length);
    evutil_make_socket_nonblocking(server);
    event *read = event_new(base, server, EV_READ | EV_PERSIST, plainEchoRead, nullptr);
    event_add(read, nullptr);
    double rate = runEcho(state, base, ntohs(sin.sin_port), depth);
    if (rate > 0) libeventRate[depth] = rate;
    event_free(read);
    close(server);
    event_base_free(base);
}
BENCHMARK(udpEchoLibevent)->ArgName("depth")->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

constexpr char kEchoScript[] = R"(
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Echo:0", to=m.from, data=m.data}
  return 0
end
)";

// The daemon's loop in this process: its event base, the IP transport and a UDP server
// owned by "Echo:0", whose script is loaded from a temporary working directory.
class DaemonHost : public bench::BenchHost {
public:
    explicit DaemonHost(int level) : BenchHost(level, {{"Echo.lua", kEchoScript}}) {
        startIp(0);
        port_ = freeUdpPort();
        ok_ = addUdpServer4(port_, "SIP", "Echo:0", "bench") == 0;
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int port_ = -1;
    bool ok_ = false;
};

void udpEchoScript(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(1));
    DaemonHost host(static_cast<int>(state.range(0)));
    if (!host.ok()) {
        state.SkipWithError("the UDP server did not start");
        return;
    }
    double rate = runEcho(state, dorvelLibEventBase, host.port(), depth);
    auto peer = libeventRate.find(depth);
    if (rate > 0 && peer != libeventRate.end())
        state.counters["pct_of_libevent"] = 100.0 * rate / peer->second;
}
BENCHMARK(udpEchoScript)
    ->ArgNames({"log", "depth"})
    ->Args({2, 1})
    ->Args({-1, 1})
    ->Args({2, 16})
    ->Args({-1, 16})
    
    ->Unit(benchmark::kMicrosecond);

// ---- The floor of the script echo ----

// What an echo through a script cannot cost less than at depth 1: the plain echo, a bare
// call of the same script and the formatting of the log lines each datagram makes at
// level 2. The bare call runs in a state with the daemon's heap and collector pace (which
// bounds its heap to about a quarter above its live size) and the standard libraries only: the run function found, a message table
// of five fields set by name, the protected call, and a msgTx that reads the six fields
// and sends nothing.
int bareMsgTx(lua_State *L) noexcept {
    for (const char *name : {"data", "from", "to", "info", "delay", "counter"}) {
        lua_getfield(L, 1, name);
        benchmark::DoNotOptimize(lua_tostring(L, -1));
    }
    return 0;
}

void bareLuaCall(benchmark::State &state) {
    lua_State *L = luaNewHeapState();
    luaL_openlibs(L);
    if (state.range(0) != 0) luaTuneGarbage(L);
    lua_newtable(L);
    lua_pushcfunction(L, bareMsgTx);
    lua_setfield(L, -2, "msgTx");
    lua_setglobal(L, "dv");
    if (luaL_dostring(L, kEchoScript) != 0) {
        state.SkipWithError("the echo script did not load");
        luaCloseHeapState(L);
        return;
    }
    const std::string data(kDatagramLength, 'x');
    for (auto _ : state) {
        lua_getglobal(L, "run");
        lua_createtable(L, 0, 6);
        for (const auto &[name, text] : {std::pair<const char *, const char *>{"from", "UDP4 127.0.0.1 40000"},
                                         {"to", "Echo:0"}, {"data", data.c_str()}, {"delay", "0"}, {"instance", "1"}}) {
            lua_pushstring(L, text);
            lua_setfield(L, -2, name);
        }
        if (lua_pcall(L, 1, 1, 0) != 0) {
            state.SkipWithError("the echo script failed");
            break;
        }
        lua_pop(L, 1);
    }
    luaCloseHeapState(L);
}
// pace 1: the daemon's collector pace (the floor); 0: Lua's default pace, for the note on
// what the heap bound costs.
BENCHMARK(bareLuaCall)->ArgName("pace")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

int formatLine(char *out, size_t room, const char *format, ...) __attribute__((format(printf, 3, 4)));
int formatLine(char *out, size_t room, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = debugFormatFast(out, room, format, arguments);
    va_end(arguments);
    return n;
}

// The three lines of level 2 that the send path logs per datagram, formatted by the log's
// own formatter (no queue, no write).
void threeLogLines(benchmark::State &state) {
    char line[512];
    for (auto _ : state) {
        formatLine(line, sizeof line, "%s:%s[%4d]: address info: IPv%c %s:%d\n", "ipsrv", "sendIpMessage", 120,
                   '4', "127.0.0.1", 40000);
        benchmark::DoNotOptimize(line);
        formatLine(line, sizeof line, "%s:%s[%4d]: search for: '%s'\n", "ipsrv", "sendIpMessage", 130,
                   "UDP4 127.0.0.1 40000");
        benchmark::DoNotOptimize(line);
        formatLine(line, sizeof line, "%s:%s[%4d]: %s send direct to: fd=%d '%s' '%s' '%s' %d %d '%s'\n", "ipsrv",
                   "sendIpMessage", 145, "UDP4 127.0.0.1 40000", 7, "UDP4", "", "127.0.0.1", 40000, 16, "");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(threeLogLines)->Unit(benchmark::kMicrosecond);

// ---- Stateless SIP with sipp ----

// One measured run: sipp sends this many OPTIONS to a server that answered as many
// before it (its warm-up), started afresh for each repetition.
constexpr int kSippCalls = 20000;
constexpr int kSippWarmUpCalls = 2000;
// With fewer calls in flight, or sipp's default 10 ms timer, sipp's own pacing rather
// than the server sets the rate.
constexpr int kSippConcurrent = 128;
constexpr int kWaitSeconds = 10;
// A run's server CPU per request moves by a tenth from one run to the next on a quiet machine,
// for both servers: twice the usual repetitions keep the median's verdict from following it.
constexpr int kSippRepetitions = 15;

// Dorvel answers with the shipped OPTIONS responder, as a script writer would start it
// from Init.lua; the sipp scenario is the SIP black-box test's.
constexpr char kOptionsScript[] = TK_SOURCE_DIR "/examples/Options.lua";
constexpr char kScenario[] = TK_SOURCE_DIR "/tests/daemon/support/sipp_options.xml";

// freeLowUdpPort returns a loopback UDP port below the kernel's ephemeral range (where a
// client's port could take it meanwhile) that was free a moment ago, or -1.
int freeLowUdpPort() {
    static unsigned seed = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(rand_r(&seed) % 12000);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin = loopback(port);
        const bool free = bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        close(s);
        if (free) return port;
    }
    return -1;
}

std::string dorvelPath() {
    if (const char *p = getenv("DORVEL_BIN")) return p;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "build/Dorvel";
    self[n] = '\0';
    // <build>/bench/dorvel_ip -> <build>/Dorvel
    for (int cut = 0; cut < 2; cut++)
        if (char *slash = strrchr(self, '/')) *slash = '\0';
    return std::string(self) + "/Dorvel";
}

// findOnPath returns the path of an executable found through PATH, or "".
std::string findOnPath(const char *name) {
    const char *path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// spawn starts argv in dir with extra environment entries, standard input from
// /dev/null and both outputs appended to logFile; with group the child leads a new
// process group. Returns the process id, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir,
            const std::vector<std::string> &extraEnv, const std::string &logFile, bool group) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText(extraEnv);
    for (char **e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char *> env;
    for (std::string &e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

// groupCpuNs returns the CPU time (nanoseconds) that the live processes of process
// group pgid have used, summed over their threads.
int64_t groupCpuNs(pid_t pgid) {
    int64_t total = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        // A process may end while its line is read: getline then fails, where reading the
        // buffer directly would throw out of the run.
        std::string text;
        std::getline(stat, text);
        size_t close = text.rfind(')');
        char state;
        int parent, group;
        if (close == std::string::npos ||
            sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3 || group != pgid)
            continue;
        std::string tasks = std::string("/proc/") + entry->d_name + "/task";
        DIR *taskDir = opendir(tasks.c_str());
        if (taskDir == nullptr) continue;
        while (dirent *task = readdir(taskDir)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream schedstat(tasks + "/" + task->d_name + "/schedstat");
            int64_t ns = 0;
            if (schedstat >> ns) total += ns;
        }
        closedir(taskDir);
    }
    closedir(proc);
    return total;
}

// answersOptions sends OPTIONS to port until a 200 comes back, for at most
// kWaitSeconds or until the server process ends.
bool answersOptions(int port, pid_t server) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    const char request[] =
        "OPTIONS sip:bench@127.0.0.1 SIP/2.0\r\n"
        // rport: the answer comes back to this socket, not to the port in Via (a server that
        // follows Via, as Kamailio does, would otherwise answer nobody).
        "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-ready\r\n"
        "From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:bench@127.0.0.1>\r\n"
        "Call-ID: ready@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    bool ok = false;
    auto deadline = Clock::now() + std::chrono::seconds(kWaitSeconds);
    while (!ok && Clock::now() < deadline && waitpid(server, nullptr, WNOHANG) == 0) {
        send(s, request, sizeof request - 1, 0);
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 200) == 1) {
            char answer[4096];
            ssize_t n = recv(s, answer, sizeof answer - 1, 0);
            ok = n > 12 && strncmp(answer, "SIP/2.0 200", 11) == 0;
        }
    }
    close(s);
    return ok;
}

// stopGroup ends the process group a server leads and reaps its leader, bounded.
void stopGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A SIP server under test: started in dir on port, or not there at all.
struct SipServer {
    const char *label;
    // start returns the process id of the group leader, or -1 with why filled in.
    pid_t (*start)(const std::string &dir, int port, int level, std::string *why);
};

// Dorvel at log level `level` (2 is its default) answering from examples/Options.lua.
pid_t startDorvel(const std::string &dir, int port, int level, std::string *why) {
    std::string binary = dorvelPath();
    if (access(binary.c_str(), X_OK) != 0) {
        *why = "no Dorvel at " + binary;
        return -1;
    }
    writeText(dir + "/Init.lua", "function init(m) return 0 end\n"
                                 "function run(m)\n"
                                 "  dv.msgTx{from = 'Init:0', to = 'Options:0', data = '" +
                                     std::to_string(port) + "'}\n"
                                 "  return 1\n"
                                 "end\n");
    std::error_code error;
    if (!std::filesystem::copy_file(kOptionsScript, dir + "/Options.lua", error)) {
        *why = std::string("cannot copy ") + kOptionsScript + ": " + error.message();
        return -1;
    }
    std::vector<std::string> argv = {binary};
    if (level != 2) argv.insert(argv.end(), {"-d", std::to_string(level)});
    return spawn(argv, dir,
                 {"DORVEL_SNMP_PIPE=" + dir + "/snmppipe", "DORVEL_FILES_PREFIX=" + dir + "/dorvel2-"},
                 dir + "/server.log", true);
}

// Kamailio as its users run it for speed: the TLSF allocator for both memory pools (the
// default of Debian's build is the memory-debugging one), one UDP worker, the request
// answered from a Lua routing script through sl, and its own default log level.
pid_t startKamailio(const std::string &dir, int port, int, std::string *why) {
    std::string binary = findOnPath("kamailio");
    if (binary.empty()) {
        *why = "peer absent: kamailio is not on PATH";
        return -1;
    }
    writeText(dir + "/route.lua", "function ksr_request_route()\n"
                                  "  KSR.sl.sl_send_reply(200, \"OK\")\n"
                                  "end\n");
    writeText(dir + "/kamailio.cfg", "#!KAMAILIO\n"
                                     "log_stderror=yes\n"
                                     "children=1\n"
                                     "disable_tcp=yes\n"
                                     "auto_aliases=no\n"
                                     "listen=udp:127.0.0.1:" + std::to_string(port) + "\n"
                                     "loadmodule \"sl.so\"\n"
                                     "loadmodule \"app_lua.so\"\n"
                                     "modparam(\"app_lua\", \"load\", \"" + dir + "/route.lua\")\n"
                                     "cfgengine \"lua\"\n");
    return spawn({binary, "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir, "-m", "64", "-M", "8", "-X",
                  "tlsf", "-x", "tlsf"},
                 dir, {}, dir + "/server.log", true);
}

// What one measured run cost, per request.
struct SipRun {
    double serverCpuUs;  // CPU time of all the server's processes and threads
    double wallUs;       // sipp's run time
    double sippCpuUs;    // sipp's own CPU time
};

// Every repetition's run, by case ("dorvel/log:2", "kamailio"), for the medians and the
// spread in the table.
std::map<std::string, std::vector<SipRun>> sipRuns;

// runSipp runs sipp with `calls` OPTIONS against port; false when it did not run or a
// call failed.
bool runSipp(const std::string &sipp, const std::string &dir, int port, int calls, SipRun *run) {
    const int sippPort = freeLowUdpPort();
    std::vector<std::string> argv = {
        sipp, "127.0.0.1:" + std::to_string(port), "-sf", kScenario, "-t", "u1", "-i", "127.0.0.1",
        "-p", std::to_string(sippPort), "-m", std::to_string(calls), "-r", "1000000", "-l",
        std::to_string(kSippConcurrent), "-timer_resol", "1", "-timeout", "60", "-timeout_error", "-nostdin"};
    auto start = Clock::now();
    pid_t client = sippPort > 0 ? spawn(argv, dir, {}, dir + "/sipp.log", false) : -1;
    int status = -1;
    rusage usage{};
    if (client > 0) wait4(client, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (client < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    run->wallUs = 1e6 * seconds / calls;
    run->sippCpuUs = 1e6 *
                     (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6) /
                     calls;
    return true;
}

// One repetition: the server started afresh, warmed up by a short sipp run, then the
// measured run with the server's CPU time read before and after it.
void sipOptions(benchmark::State &state, const SipServer &server, const std::string &key) {
    state.SetLabel(server.label);
    const std::string sipp = findOnPath("sipp");
    if (sipp.empty()) {
        state.SkipWithError("sipp is not on PATH (scripts/install-deps installs sip-tester)");
        return;
    }
    for (auto _ : state) {
        const std::string dir = tempDir();
        const int port = freeLowUdpPort();
        std::string why;
        pid_t pid = port > 0 ? server.start(dir, port, static_cast<int>(state.range(0)), &why) : -1;
        if (pid < 0) {
            state.SkipWithError(why.empty() ? "no free port" : why.c_str());
            std::filesystem::remove_all(dir);
            return;
        }
        if (!answersOptions(port, pid)) {
            stopGroup(pid);
            why = "the server did not answer OPTIONS; its log: " + dir + "/server.log";
            state.SkipWithError(why.c_str());
            return;  // the folder stays for its log
        }
        SipRun run{}, warmUp{};
        bool ok = runSipp(sipp, dir, port, kSippWarmUpCalls, &warmUp);
        const int64_t cpuBefore = groupCpuNs(pid);
        ok = ok && runSipp(sipp, dir, port, kSippCalls, &run);
        const int64_t cpuAfter = groupCpuNs(pid);
        stopGroup(pid);
        if (!ok) {
            why = "sipp did not run or reported failed calls; see " + dir + "/sipp.log";
            state.SkipWithError(why.c_str());
            return;
        }
        run.serverCpuUs = static_cast<double>(cpuAfter - cpuBefore) / 1e3 / kSippCalls;
        state.SetIterationTime(run.wallUs * kSippCalls / 1e6);
        state.counters["server_cpu_us"] = run.serverCpuUs;
        sipRuns[key].push_back(run);
        std::filesystem::remove_all(dir);
    }
}

const SipServer kDorvel = {"sipp UDP -> Dorvel process, examples/Options.lua", startDorvel};
const SipServer kKamailio = {"sipp UDP -> Kamailio (tlsf, app_lua + sl) (peer)", startKamailio};

void sipOptionsDorvel(benchmark::State &state) {
    sipOptions(state, kDorvel, "dorvel/log:" + std::to_string(state.range(0)));
}
void sipOptionsKamailio(benchmark::State &state) { sipOptions(state, kKamailio, "kamailio"); }

BENCHMARK(sipOptionsDorvel)
    ->ArgName("log")
    ->Arg(2)
    ->Arg(-1)
    ->Repetitions(kSippRepetitions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Kamailio at its own default log level (the argument is not used).
BENCHMARK(sipOptionsKamailio)
    ->ArgName("log")
    ->Arg(0)
    ->Repetitions(kSippRepetitions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// sipFigure: one figure (microseconds per request) of every run of a case, in the order the
// runs were made, as a time over repetitions.
benchtable::Figure sipFigure(const std::string &key, double SipRun::*field) {
    auto it = sipRuns.find(key);
    if (it == sipRuns.end() || it->second.empty()) return benchtable::Figure::absent(benchtable::kDidNotRun);
    std::vector<double> seconds;
    for (const SipRun &run : it->second) seconds.push_back(run.*field / 1e6);
    return benchtable::Figure::samples(benchtable::Kind::Time, seconds);
}

// range: "least-greatest us" of a figure's repetitions.
std::string range(const benchtable::Figure &f) {
    if (!f.present) return f.str();
    const std::vector<double> v = f.repetitions();
    char text[64];
    snprintf(text, sizeof text, "%.2f-%.2f us", 1e6 * *std::min_element(v.begin(), v.end()),
             1e6 * *std::max_element(v.begin(), v.end()));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_ip", "Dorvel's IP transport",
                 "Kamailio (tlsf, app_lua + sl) for SIP; floors: the same kind of loop echoing without a script "
                 "(plain libevent), and that echo with a bare Lua call and the log's formatting");
    for (const char *depth : {"1", "16"}) {
        for (const auto &[log, words] : {std::pair<const char *, const char *>{"2", "log level 2"}, {"-1", "log silenced"}}) {
            // One iteration is one round of `depth` datagrams.
            Figure ours = r.perSecond(std::string("udpEchoScript/log:") + log + "/depth:" + depth);
            Figure plain = r.perSecond(std::string("udpEchoLibevent/depth:") + depth);
            t.floorRow(std::string("datagrams/s echoed through a script, depth ") + depth + ", " + words,
                       ours.scaled(atoi(depth)), plain.scaled(atoi(depth)), {Goal::ratioAtLeast(0.60)});
        }
    }
    // The floor at depth 1, level 2: the plain echo, a bare call of the script and the log lines
    // formatted, repetition by repetition.
    Figure plain = r.time("udpEchoLibevent/depth:1");
    Figure bare = r.time("bareLuaCall/pace:1");
    Figure bareDefaultPace = r.time("bareLuaCall/pace:0");
    Figure lines = r.time("threeLogLines");
    Figure script = r.time("udpEchoScript/log:2/depth:1");
    // Left out with its parts (by --benchmark_filter), the floor's row goes too.
    Figure floor = Figure::absent(plain.text == kDidNotRun ? kDidNotRun : "a part of the floor did not run");
    if (plain.present && bare.present && lines.present) {
        const std::vector<double> a = plain.repetitions(), b = bare.repetitions(), c = lines.repetitions();
        std::vector<double> sums;
        for (size_t k = 0; k < std::min({a.size(), b.size(), c.size()}); ++k) sums.push_back(a[k] + b[k] + c[k]);
        floor = Figure::samples(Kind::Time, sums);
    }
    if (floor.present)
        t.floorRow("time per datagram echoed through a script, depth 1, log level 2, beside plain echo + bare Lua "
                   "call + 3 lines formatted",
                   script, floor);
    if (floor.present)
        t.note("floor: plain echo " + plain.str() + " + bare Lua call of the echo script " + bare.str() +
               " + the three level-2 lines formatted " + lines.str() + " per datagram; the bare call at Lua's "
               "default collector pace (a heap up to twice its live size) takes " + bareDefaultPace.str());
    // A server that could not run has its error in place of its figures.
    auto sipCase = [&](const std::string &key, const std::string &name, double SipRun::*field) {
        Figure f = sipFigure(key, field);
        const std::string error = r.error(name);
        if (!f.present && error != kDidNotRun && !error.empty()) f = Figure::absent(error);
        return f;
    };
    const std::string kamailioName = "sipOptionsKamailio/log:0/iterations:1/manual_time";
    bool sipRan = false;
    for (const auto &[log, words] : {std::pair<const char *, const char *>{"2", "Dorvel's default log level"},
                                     {"-1", "Dorvel's log silenced"}}) {
        const std::string key = std::string("dorvel/log:") + log;
        const std::string name = std::string("sipOptionsDorvel/log:") + log + "/iterations:1/manual_time";
        Figure ours = sipCase(key, name, &SipRun::serverCpuUs);
        Figure peer = sipCase("kamailio", kamailioName, &SipRun::serverCpuUs);
        std::vector<Goal> goals;
        if (strcmp(log, "2") == 0) goals = {Goal::ratioAtMost(0.70)};
        t.row(std::string("server CPU per SIP OPTIONS answered 200 (sipp), ") + words, ours, peer, goals);
        if (ours.text == kDidNotRun) continue;
        sipRan = true;
        t.note(std::string("server CPU, ") + words + ": Dorvel " + range(ours) + ", Kamailio " + range(peer));
        t.row(std::string("wall time per SIP OPTIONS (sipp's pace; wall clock), ") + words,
              sipCase(key, name, &SipRun::wallUs), sipCase("kamailio", kamailioName, &SipRun::wallUs));
    }
    if (plain.present)
        t.note("echo: one thread runs the loop, the client on it and the echo; each side counts datagrams sent and "
               "received back per second of that thread's CPU time, through the daemon's UDP server, bus and a Lua "
               "script (ours) or a plain recvfrom/sendto callback on the same kind of loop (floor); depth: "
               "datagrams in flight at once");
    if (sipRan) {
        t.note("SIP: per server, " + std::to_string(kSippRepetitions) + " runs of " + std::to_string(kSippCalls) +
               " requests, each server started afresh "
               "and warmed up with " + std::to_string(kSippWarmUpCalls) + " for each run, the servers' runs "
               "interleaved at random; CPU time of all of a server's processes and threads (Kamailio's attendant "
               "and timers included), at each server's default log level unless said otherwise");
        t.note("sipp's own CPU per request, with Dorvel at its default log level: " +
               sipFigure("dorvel/log:2", &SipRun::sippCpuUs).str() + " (when it nears the wall time, sipp sets the pace)");
    }
    return t.print();
}
