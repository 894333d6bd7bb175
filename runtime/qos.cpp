/*
 * Sets the IP type-of-service byte with one setsockopt call and keeps no state; the other hooks do
 * nothing.
 */
#include "runtime/qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace tarvik {

int qosInit() { return 0; }

void qosDeInit() {}

int qosAddSocket(int fd, void * /*user*/, int type) {
    int tos = (type == QOS_TYPE_EF) ? 0xB8 : 0;
    return setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 ? 1 : 0;
}

void qosRemoveSocket(int /*handle*/) {}

}  // namespace tarvik
