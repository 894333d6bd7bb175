#pragma once
// The engine's start-up and run: a program's main() hands in the media drivers and protocol
// layers it is built with, and the engine reaches them only through these tables.

#include <span>

#include "engine/tk_types.h"

namespace tarvik {

// A media driver and the driver names it serves: those beginning with `prefix` (without case).
struct TkMediaDriverEntry {
    const char *prefix;
    const TkMediaDriver *driver;
};

struct TkEngineParts {
    std::span<const TkMediaDriverEntry> drivers;   // the first entry whose prefix matches opens a channel
    std::span<TkProtocolInterface *const> layers;  // registered in this order; the last is asked first
};

// Runs the engine with the command line "<host|stdio> <port> <processId>" until the signalling
// process ends the session; the process's exit status.
[[nodiscard]] int tkEngineMain(int argc, char **argv, const TkEngineParts &parts);

}  // namespace tarvik
