#pragma once
// What the runtime's compatibility log (logLibCompatFmt and the modules that log through it)
// writes, collected for a test: logLibCompatInit(compatLogCollect, &sink, level).

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarvik {

struct CompatLogSink {
    std::string text;  // every call's text, one after the other
    int calls = 0;
};

inline int compatLogCollect(void *user, const char *format, va_list args) {
    char line[256];
    int n = vsnprintf(line, sizeof line, format, args);
    auto *sink = static_cast<CompatLogSink *>(user);
    sink->text += line;
    sink->calls++;
    return n;
}

}  // namespace tarvik
