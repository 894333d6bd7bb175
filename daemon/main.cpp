// Entry of the call-processing daemon.

#include "daemon/dorvel.h"

int main(int argc, char **argv) {
    dorvel::startServer(argc, argv);
    return 0;
}
