#pragma once
// A daemon in a test: its own event base, a temporary working directory for scripts
// and sinks, and the log mirrored to standard error so a test can read it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/daemon/support/dorvel_host.h"

namespace dorvel::testing {

class DorvelFixture : public ::testing::Test, protected DorvelHost {
protected:
    void SetUp() override { ASSERT_TRUE(startHost("/tmp/dorvel-ut-XXXXXX")); }

    void TearDown() override { EXPECT_TRUE(stopHost()); }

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
        debugFlush();
        ::testing::internal::CaptureStderr();
        dorvelSettings.logStderr = true;
        fn();
        debugFlush();
        dorvelSettings.logStderr = false;
        return ::testing::internal::GetCapturedStderr();
    }

    // A Lua line that appends text and a line feed to the file "out".
    std::string luaOut() const {
        return "local function out(s) dv.msgTx{from='t', to='echo>>:" + path("out") +
               "', data=s .. '\\n'} end\n";
    }
};

}  // namespace dorvel::testing
