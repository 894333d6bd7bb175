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

struct LogSink {
    std::string folder;
    std::string path;
};

inline LogSink logSink;

inline void logSinkRemove() {
    debugFlush();
    unlink(logSink.path.c_str());
    rmdir(logSink.folder.c_str());
}

// logSinkStart points the daemon's log at the sink and raises its levels; false (the log
// then goes where it would) when the socket cannot be made.
inline bool logSinkStart() {
    debugLevel = FUZZ_LOG_LEVEL;
    dnsDebugLevel = FUZZ_LOG_LEVEL;
    char folder[] = "/tmp/dorvel-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    logSink.folder = folder;
    logSink.path = logSink.folder + "/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", logSink.path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        rmdir(logSink.folder.c_str());
        return false;
    }
    // The thread lives as long as the process; it only reads and drops.
    std::thread([fd] {
        static char record[65536];
        while (recv(fd, record, sizeof record, 0) >= 0 || errno == EINTR) {
        }
    }).detach();
    dorvelSettings.syslogSocket = logSink.path.c_str();
    atexit(logSinkRemove);
    return true;
}

}  // namespace dorvel::fuzzing
