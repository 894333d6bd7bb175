#pragma once
// The daemon's log for its fuzz targets: every line at the most talkative levels, so that the
// log's formatting sees what the input brings, sent to a syslog socket of the target's own that a
// thread empties. Neither the terminal nor the machine's syslog gets the lines, and the writer
// never waits on a full socket for long.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/dorvel.h"

namespace dorvel::fuzzing {

constexpr int FUZZ_LOG_LEVEL = 9;   // above every level the daemon logs at

// logSinkStart points the daemon's log at the sink and raises its levels; false (the log
// then goes where it would) when the socket cannot be made.
inline bool logSinkStart() {
    debugLevel = FUZZ_LOG_LEVEL;
    dnsDebugLevel = FUZZ_LOG_LEVEL;
    char folder[] = "/tmp/dorvel-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    const std::string path = std::string(folder) + "/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        rmdir(folder);
        return false;
    }
    // The thread lives as long as the process; it only reads and drops.
    std::thread([fd] {
        static char record[65536];
        while (recv(fd, record, sizeof record, 0) >= 0 || errno == EINTR) {
        }
    }).detach();
    // The log connects with its first line and keeps the connection, so the name can go at
    // once: libFuzzer ends the process without running exit handlers.
    static std::string socketPath;
    socketPath = path;
    dorvelSettings.syslogSocket = socketPath.c_str();
    debug(0, "fuzz target: the log goes to %s\n", path.c_str());
    debugFlush();
    unlink(path.c_str());
    rmdir(folder);
    return true;
}

}  // namespace dorvel::fuzzing
