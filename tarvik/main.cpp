// Tarvik: the media and fax engine. Started with the signalling host (or "stdio"), its TCP port
// and a process identifier; talks JSON lines with the signalling process until told to stop.

#include <cstdio>
#include <cstring>

#include "engine/engine_main.h"
#include "layers/audio_out.h"
#include "tarvik/parts.h"

int main(int argc, char **argv) {
    using namespace tarvik;
    // Answered before the engine starts: its standard output is the control stream only once it runs.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Tarvik %s\n", TK_VERSION);
        return 0;
    }
    int status = tkEngineMain(argc, argv, {.drivers = tarvikMediaDrivers(), .layers = tarvikLayers()});
    audioOutTerminate();
    return status;
}
