#pragma once
// The IP transport's entry points used by start-up, shutdown and the bus.

namespace dorvel {

// startIp makes standard output unbuffered and initialises the TLS library unless
// initTls is 0. Returns 0.
int startIp(int initTls);

// stopIp closes the whole transport. Returns 0.
int stopIp();

// sendIpMessage sends one bus message to an IP destination (a peer key such as
// "UDP4 127.0.0.1 5060" or a colon form beginning "ip").
void sendIpMessage(const char *from, const char *to, const char *data, const char *info);

}  // namespace dorvel
