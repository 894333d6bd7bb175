#pragma once
// The lines a media driver or session writes through its log callback (TkLogFn), kept formatted
// for the test to search. Pass captureLog where the code under test takes a TkLogFn; a test
// clears logLines before the step whose lines it checks.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/tk_types.h"

namespace tarvik {

// Every line written through captureLog, at every level, in order.
inline std::vector<std::string> logLines;

inline void captureLog(TkChannel *, int, int, const char *fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    logLines.emplace_back(line);
}

// How many lines contain text.
inline int countLogged(const std::string &text) {
    int n = 0;
    for (const std::string &l : logLines) n += l.find(text) != std::string::npos;
    return n;
}

inline bool logged(const std::string &text) { return countLogged(text) > 0; }

// The first line that contains text, or "".
inline std::string loggedLine(const std::string &text) {
    for (const std::string &l : logLines)
        if (l.find(text) != std::string::npos) return l;
    return "";
}

}  // namespace tarvik
