#include "engine/engine_main.h"

#include <csignal>
#include <cstdio>
#include <uv.h>

extern "C" {
#define DEBUG_MODULE "main"
#define DEBUG_LEVEL 5
#include <re_types.h>
#include <re_dbg.h>
#include <re_sys.h>
}

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/log_sink.h"
#include "runtime/crypto.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

const char kUsage[] =
    "%s <signalling-host/mode> <signalling-tcp-port> <processId> [cmdFile]\n"
    "<host> name, ipv4 or ipv6 address of machine running the signalling process\n"
    "       if name is stdio use stdin/stdout for communication with signalling process\n"
    "       if address is address of a local interface use TCP server mode\n"
    "<port> tcp port number of signalling process\n"
    "<processId> unique name for this process\n"
    "[cmdFile] name of file containing JSON commands / use with stdio as stdin replacement\n";

uv_signal_t sigIntWatcher;

// Stops the loop; main then releases the connection and closes every handle left, so that the
// allocator's report lists only what was really lost.
void sigIntHandler(uv_signal_t *, int) { channelLogClose(); }

}  // namespace

int tkEngineMain(int argc, char **argv, const TkEngineParts &parts) {
    if (argc != 4) {
        fprintf(stderr, kUsage, argv[0]);
        return -1;
    }
    // A signalling process that goes away must end in an orderly way, not by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    sslInit();
    // The RTP stack's random numbers and its debug lines, which go to standard error.
    rand_init();
    dbg_init(7, static_cast<dbg_flags>(0));
    dbg_handler_set(dbgHandler, stderr);
    tkSetMediaDrivers(parts.drivers);
    tkSetLayers(parts.layers);
    processIdentifier = argv[3];
    uv_loop_t *loop = getMainLoop();

    // Watch SIGINT before the engine announces itself: a signalling process may send it as soon
    // as it has read "100 idle".
    uv_signal_init(loop, &sigIntWatcher);
    uv_signal_start_oneshot(&sigIntWatcher, sigIntHandler, SIGINT);

    ClientIo *io = clientIoAlloc(argv[1], argv[2], 1, loop);
    if (io == nullptr) {
        channelLog(nullptr, 0, "%s: could not allocate client I/O structure.", argv[0]);
        channelLogClose();
        fprintf(stderr, kUsage, argv[0]);
        return -1;
    }
    // The audio device library starts with the first SIPREC playback: initialising it here
    // costs start-up time and fills standard error with back-end noise on machines without sound.

    channelLog(nullptr, 0, "uv_run");
    uv_run(loop, UV_RUN_DEFAULT);

    clientIoFree(io);
    closeLoop(loop);
    my_mallocPrint();
    sslDeinit();
    return 0;
}

}  // namespace tarvik
