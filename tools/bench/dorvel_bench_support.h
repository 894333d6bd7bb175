#pragma once
// The daemon's modules in a Dorvel benchmark: the tests' DorvelHost, started in a fresh
// folder with the scripts the benchmark runs and the log level it measures at.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "daemon/dorvel.h"
#include "tests/daemon/support/dorvel_host.h"

namespace dorvel::bench {

class BenchHost : public testing::DorvelHost {
public:
    using Script = std::pair<const char *, std::string>;  // file name, text

    // A benchmark cannot go on without its host: the program ends when it cannot start.
    BenchHost(int level, const std::vector<Script> &scripts) {
        if (!startHost("/tmp/dorvel-bench-XXXXXX")) abort();
        for (const Script &script : scripts) writeFile(script.first, script.second);
        debugLevel = level;
    }
};

}  // namespace dorvel::bench
