#pragma once
// A folder of this test process's own: made with mkdtemp under $TMPDIR (or /tmp) on first use and
// removed with everything in it when the process ends, so that no two runs (nor two users) ever
// meet on a file name.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvik {

class TestTempDir {
public:
    TestTempDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvik-test-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl + "/";
    }
    ~TestTempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TestTempDir(const TestTempDir &) = delete;
    TestTempDir &operator=(const TestTempDir &) = delete;

    // The folder's path with a trailing '/', or "" when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// testTempDir returns this process's folder (with a trailing '/'); it lives until the process ends.
inline const std::string &testTempDir() {
    static TestTempDir dir;
    return dir.path();
}

}  // namespace tarvik
