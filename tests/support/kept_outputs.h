#pragma once
// What a test's engine produced, kept for comparing two trees: under TARVIK_TEST_KEEP=DIR the
// tests that run the engine as a program copy its status lines, their peer's report lines and the
// files of the call into DIR/<test program>/<Suite.Test>/<label>/ (tools/compare_outputs.py
// compares two such folders). Without the variable nothing is kept and nothing is made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tarvik::kept {

// folder returns DIR/<test program>/<Suite.Test>/<label> for the running test (made on first
// use), or "" without TARVIK_TEST_KEEP. Safe from a test's own threads while the test runs.
inline std::string folder(const std::string &label) {
    const char *root = getenv("TARVIK_TEST_KEEP");
    if (root == nullptr || *root == '\0') return "";
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::string test = "_";
    if (const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    // Names of cases and parameterized tests may hold blanks and slashes.
    auto plain = [](std::string s) {
        for (char &c : s)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
        return s;
    };
    const std::string path = std::string(root) + "/" + std::filesystem::path(exe).filename().string() + "/" +
                             plain(test) + "/" + plain(label);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? "" : path;
}

// addLine appends `line` and a line feed to the file `path`; nothing for an empty path.
inline void addLine(const std::string &path, const std::string &line) {
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

// lines appends each of `lines` as a line to <keptFolder>/<name>; nothing for an empty folder.
inline void lines(const std::string &keptFolder, const std::string &name, const std::vector<std::string> &lines) {
    if (keptFolder.empty()) return;
    std::ofstream out(keptFolder + "/" + name, std::ios::app);
    for (const std::string &l : lines) out << l << '\n';
}

// files copies every regular file below `dir` into <keptFolder>/files/, but the captured standard
// errors ("*.err"), which hold times; nothing for an empty folder.
inline void files(const std::string &keptFolder, const std::string &dir) {
    if (keptFolder.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->path().extension() == ".err") continue;
        const fs::path target = fs::path(keptFolder) / "files" / fs::relative(it->path(), dir, ec);
        fs::create_directories(target.parent_path(), ec);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    }
}

}  // namespace tarvik::kept
