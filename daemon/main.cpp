// Entry of the call-processing daemon: the bus hands every message that no built-in receiver
// claims to the script instances, shutdown retires them, and start-up ends the daemon when the
// first of them, Init.lua, does not load.

#include <cstdio>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "scripting/dorvellua.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Dorvel %s\n", TK_VERSION);
        return 0;
    }
    dorvel::busSetDefaultReceiver(dorvel::handleDorvelMessageLua);
    dorvel::busSetShutdownHook(dorvel::stopLua);
    dorvel::dorvelSetInitCheck([]() { return dorvel::luaLastLoadFailure("Init:0"); });
    return dorvel::startServer(argc, argv);
}
