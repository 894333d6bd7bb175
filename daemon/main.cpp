// Entry of the call-processing daemon: the bus hands every message that no built-in receiver
// claims to the script instances, and shutdown retires them.

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "scripting/dorvellua.h"

int main(int argc, char **argv) {
    dorvel::busSetDefaultReceiver(dorvel::handleDorvelMessageLua);
    dorvel::busSetShutdownHook(dorvel::stopLua);
    dorvel::startServer(argc, argv);
    return 0;
}
