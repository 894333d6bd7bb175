#pragma once
// What the T.4 page worker tests share: the engine's log captured from a channel of their own,
// a log handle for the worker, and a temporary folder the test removes again.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/engine/support/log_sink.h"

namespace tarvik::faxtest {

class PageWorkerTest : public LogSinkTest {
protected:
    void SetUp() override {
        LogSinkTest::SetUp();
        char tmpl[] = "/tmp/faxdoc_worker_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tkLogHandleCopy(&log_, &ch);
        TIFFSetWarningHandler(nullptr);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        LogSinkTest::TearDown();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Whether a captured log line contains `text`.
    bool logged(const std::string &text) const {
        for (const SinkLine &l : sinkLines)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    std::string dir_;
    TkLogHandle log_;
};

}  // namespace tarvik::faxtest
