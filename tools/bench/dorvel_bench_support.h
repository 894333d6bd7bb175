#pragma once
// The daemon's modules in a Dorvel benchmark: the tests' DorvelHost, started in a fresh
// folder with the scripts the benchmark runs and the log level it measures at.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "daemon/dorvel.h"
#include "tests/daemon/support/dorvel_host.h"

namespace dorvel::bench {

// Where no syslog listens, the daemon's log lines go to standard error: they are part of
// what a bench measures, but not of what it shows. While a QuietStderr lives, standard
// error is /dev/null.
class QuietStderr {
public:
    QuietStderr() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_ = -1;
};

class BenchHost : public testing::DorvelHost {
public:
    using Script = std::pair<const char *, std::string>;  // file name, text

    // A benchmark cannot go on without its host: the program ends when it cannot start.
    BenchHost(int level, const std::vector<Script> &scripts) {
        if (!startHost("/tmp/dorvel-bench-XXXXXX")) abort();
        for (const Script &script : scripts) writeFile(script.first, script.second);
        debugLevel = level;
    }
    // Stopped here, while standard error is still quiet (the base would stop it after).
    ~BenchHost() { stopHost(); }
    BenchHost(const BenchHost &) = delete;
    BenchHost &operator=(const BenchHost &) = delete;

private:
    QuietStderr quiet_;
};

}  // namespace dorvel::bench
