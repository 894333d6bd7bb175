#pragma once
// QoS hooks: mark media sockets with a type-of-service byte.

namespace tarvik {

constexpr int QOS_TYPE_EF = 2;   // expedited forwarding, DSCP 46
constexpr int QOS_TYPE_RTP = 4;  // what the RTP driver passes

int qosInit();
void qosDeInit();
// 1 when IP_TOS was set on the socket (0xB8 for type 2, 0 for any other), 0 when refused.
int qosAddSocket(int fd, void *user, int type);
void qosRemoveSocket(int handle);

}  // namespace tarvik
