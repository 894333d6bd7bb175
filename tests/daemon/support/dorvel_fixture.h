#pragma once
// A daemon in a test: its own event base, a temporary working directory for scripts
// and sinks, and the log mirrored to standard error so a test can read it.

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "daemon/launch.h"
#include "scripting/dorvellua.h"
#include "scripting/registry.h"

namespace dorvel::testing {

class DorvelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dorvel-ut-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char saved[PATH_MAX];
        ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
        savedCwd_ = saved;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        snmpPipe_ = dir_ + "/snmppipe";
        filesPrefix_ = dir_ + "/dorvel2-";
        dorvelSettings = {false, snmpPipe_.c_str(), filesPrefix_.c_str()};
        debugLevel = 2;
        dorvelLibEventBase = event_base_new();
        ASSERT_NE(dorvelLibEventBase, nullptr);
    }

    void TearDown() override {
        stopIp();  // its events live on the base freed below
        stopLua();
        // The launcher's signal events live on this event base.
        launcherCleanup();
        stopAndFreeTimer(nullptr);
        busFreeAllTimers();
        registryFreeAll();
        event_base_free(dorvelLibEventBase);
        dorvelLibEventBase = nullptr;
        debug(DORVEL_DEBUG_FREE, "\n");
        dorvelSettings.logStderr = false;
        EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
        std::filesystem::remove_all(dir_);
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

    static void post(const char *from, const char *to, const char *data, int64_t delay = 0,
                     const char *info = "", const char *counter = nullptr, int split = 0) {
        sendMessage("test", "post", 0, from, to, data, info, counter, delay, split);
    }

    // runLoop runs the event loop for the given time.
    static void runLoop(int milliseconds) {
        struct timeval tv = {milliseconds / 1000, (milliseconds % 1000) * 1000};
        event_base_loopexit(dorvelLibEventBase, &tv);
        event_base_dispatch(dorvelLibEventBase);
    }

    // captureLog returns what the daemon's log and standard error saw during fn.
    static std::string captureLog(const std::function<void()> &fn) {
        ::testing::internal::CaptureStderr();
        dorvelSettings.logStderr = true;
        fn();
        dorvelSettings.logStderr = false;
        return ::testing::internal::GetCapturedStderr();
    }

    // A Lua line that appends text and a line feed to the file "out".
    std::string luaOut() const {
        return "local function out(s) dv.msgTx{from='t', to='echo>>:" + path("out") +
               "', data=s .. '\\n'} end\n";
    }

    std::string dir_;
    std::string savedCwd_;
    std::string snmpPipe_;
    std::string filesPrefix_;
};

}  // namespace dorvel::testing
