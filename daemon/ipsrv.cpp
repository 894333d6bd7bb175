// The IP transport. Servers, clients and the socket list are not part of the daemon
// yet: the transport starts (standard output, TLS library) and stops, and a message
// to an IP address is logged and dropped.

#include "daemon/ipsrv.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "daemon/dorvel.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "ipsrv";

void ssl_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    (void)RAND_poll();
}

}  // namespace

int startIp(int initTls) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (initTls != 0) ssl_init();
    return 0;
}

int stopIp() { return 0; }

void sendIpMessage(const char *from, const char *to, const char *data, const char *info) {
    (void)data;
    (void)info;
    DVLOG(0, "no IP transport for '%s' (from '%s'); message dropped", to, from);
}

}  // namespace dorvel
