// dv.startNetworkServer: scripts start the IP transport's UDP, TCP and TLS servers.
// Lua errors unwind this function with longjmp: nothing with a destructor lives here.

#include <strings.h>

#include <cstddef>

#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "scripting/dv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// An optional argument counts when the call has it and it is text (or a number).
const char *optionalText(lua_State *L, int index, const char *fallback) {
    if (lua_gettop(L) < index || !lua_isstring(L, index)) return fallback;
    return lua_tostring(L, index);
}

int pushResult(lua_State *L, bool ok) {
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

}  // namespace

int luaC_startNetworkServer(lua_State *L) noexcept {
    if (lua_gettop(L) < 2) {
        error_handler(L, "%s: less then 2 parameters given\n", __func__);
        return pushResult(L, false);
    }
    if (!lua_isstring(L, 2)) {
        error_handler(L, "%s: port is not a string or number\n", __func__);
        return pushResult(L, false);
    }
    int port = myAtoi(lua_tostring(L, 2), 0);
    const char *parser = optionalText(L, 3, "SIP");
    const char *target = optionalText(L, 4, "");
    const char *logTarget = optionalText(L, 5, "mux_sip:0");
    const char *caFile = optionalText(L, 6, "");
    const char *certFile = optionalText(L, 7, "");
    const char *keyFile = optionalText(L, 8, "");
    // A type that is not text is the script's own Lua error.
    const char *type = luaL_checkstring(L, 1);
    DVLOG(4, "open server for type '%s' port %d", type, port);

    int rc = -1;
    if (strcasecmp(type, "UDP4") == 0) {
        rc = addUdpServer4(port, parser, target, logTarget);
    } else if (strcasecmp(type, "TCP4") == 0) {
        rc = addTcpServer4(port, parser, target, logTarget);
    } else if (strcasecmp(type, "SSL4") == 0) {
        rc = addSslServer4(port, parser, target, logTarget, caFile, certFile, keyFile);
    } else if (strcasecmp(type, "UDP6") == 0) {
        rc = addUdpServer6(port, parser, target, logTarget);
    } else if (strcasecmp(type, "TCP6") == 0) {
        rc = addTcpServer6(port, parser, target, logTarget);
    } else if (strcasecmp(type, "SSL6") == 0) {
        rc = addSslServer6(port, parser, target, logTarget, caFile, certFile, keyFile);
    } else {
        error_handler(L, "%s: unknown type '%s'\n", __func__, type);
        return pushResult(L, false);
    }
    return pushResult(L, rc == 0);
}

}  // namespace dorvel
