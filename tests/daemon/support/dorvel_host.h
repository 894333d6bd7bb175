#pragma once
// The daemon's modules inside a test or benchmark program: a temporary working directory
// for scripts and sinks, the daemon's files (SNMP pipe, "dorvel2-" files) pointed into
// it, and the one event base. No test framework here, so the benchmarks use it too.

#include <event2/event.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "daemon/launch.h"
#include "scripting/dorvellua.h"
#include "scripting/registry.h"

namespace dorvel::testing {

class DorvelHost {
public:
    DorvelHost() = default;
    DorvelHost(const DorvelHost &) = delete;
    DorvelHost &operator=(const DorvelHost &) = delete;
    ~DorvelHost() { stopHost(); }

    // startHost makes a folder from pattern (mkdtemp: it ends in XXXXXX), makes it the
    // working directory, points the daemon's files into it, sets the daemon's default
    // log level (2) and makes the event base. Returns false when a step failed;
    // stopHost undoes the steps that were done.
    [[nodiscard]] bool startHost(const char *pattern) {
        savedSettings_ = dorvelSettings;
        std::string folder = pattern;
        if (mkdtemp(folder.data()) == nullptr) return false;
        dir_ = folder;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir_.c_str()) != 0) return false;
        savedCwd_ = cwd;
        snmpPipe_ = dir_ + "/snmppipe";
        filesPrefix_ = dir_ + "/dorvel2-";
        dorvelSettings = {false, snmpPipe_.c_str(), filesPrefix_.c_str(), nullptr};
        debugLevel = 2;
        busSetDefaultReceiver(handleDorvelMessageLua);
        busSetShutdownHook(stopLua);
        dorvelLibEventBase = dorvelNewEventBase();
        return dorvelLibEventBase != nullptr;
    }

    // stopHost ends what the daemon's modules keep (the IP transport, script states, the
    // launcher's children, bus timers, the registry), frees the event base and the log
    // buffer, restores the settings, goes back to the directory startHost left and
    // removes the folder. Returns false when going back failed; does nothing after a
    // stop or a start that made no folder.
    bool stopHost() {
        if (dir_.empty()) return true;
        // The transport's and the launcher's events live on the base freed below.
        stopIp();
        stopLua();
        launcherCleanup();
        stopAndFreeTimer(nullptr);
        busFreeAllTimers();
        registryFreeAll();
        if (dorvelLibEventBase != nullptr) event_base_free(dorvelLibEventBase);
        dorvelLibEventBase = nullptr;
        debug(DORVEL_DEBUG_FREE, "\n");
        dorvelSettings = savedSettings_;  // ours point into strings that go with this host
        const bool back = savedCwd_.empty() || chdir(savedCwd_.c_str()) == 0;
        std::filesystem::remove_all(dir_);
        dir_.clear();
        savedCwd_.clear();
        return back;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    void writeFile(const std::string &name, const std::string &text) const {
        std::ofstream(path(name)) << text;
    }

    std::string readFile(const std::string &name) const {
        std::ifstream in(path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool exists(const std::string &name) const { return std::filesystem::exists(path(name)); }

protected:
    std::string dir_;
    std::string savedCwd_;
    std::string snmpPipe_;
    std::string filesPrefix_;
    DorvelSettings savedSettings_{};
};

}  // namespace dorvel::testing
