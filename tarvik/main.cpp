// Tarvik: the media and fax engine. Started with the signalling host (or "stdio"), its TCP port
// and a process identifier; talks JSON lines with the signalling process until told to stop.

#include "engine/engine_main.h"
#include "layers/audio_out.h"
#include "tarvik/parts.h"

int main(int argc, char **argv) {
    using namespace tarvik;
    int status = tkEngineMain(argc, argv, {.drivers = tarvikMediaDrivers(), .layers = tarvikLayers()});
    audioOutTerminate();
    return status;
}
