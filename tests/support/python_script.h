#pragma once
// A python peer that a test carries as text: written into the test's temporary folder and run
// by /usr/bin/python3, its standard output read through a pipe.

#include "tests/support/temp_dir.h"

#include <cstdio>
#include <string>

namespace tarvik {

// Writes `script` to `fileName` in the test process's own temporary folder and starts it with `args`.
// Returns the pipe of its standard output, or NULL when either step fails; the caller ends
// the script with pclose, which returns its exit status.
inline FILE *startPythonScript(const std::string &fileName, const char *script, const std::string &args = "") {
    if (testTempDir().empty()) return nullptr;
    const std::string path = testTempDir() + fileName;
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return nullptr;
    fputs(script, f);
    fclose(f);
    return popen(("/usr/bin/python3 " + path + (args.empty() ? "" : " " + args)).c_str(), "r");
}

}  // namespace tarvik
