#pragma once
// Internal to the DNS files of the daemon: their log lines. Every line goes through
// dnsDebug behind the prefix "file:function[line]: "; each file defines kLogSource. A
// line may be built from pieces: the log writer joins them until one brings the line feed.

#include "daemon/dorvel.h"

// DNSLOG logs one whole line.
#define DNSLOG(level, fmt, ...)                                                             \
    do {                                                                                    \
        if ((level) <= ::dorvel::dnsDebugLevel)                                             \
            ::dorvel::dnsDebug((level), "%s:%s[%4d]: " fmt "\n", kLogSource, __func__, __LINE__ \
                               __VA_OPT__(, ) __VA_ARGS__);                                 \
    } while (0)

// DNSLOG_START begins a line that later pieces (plain dnsDebug calls) continue.
#define DNSLOG_START(level, fmt, ...)                                                \
    ::dorvel::dnsDebug((level), "%s:%s[%4d]: " fmt, kLogSource, __func__, __LINE__ \
                       __VA_OPT__(, ) __VA_ARGS__)
