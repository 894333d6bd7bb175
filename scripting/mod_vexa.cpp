// The script module vexa and the line-interface device helpers. Only checkWriteable
// is reached from scripts; the helpers serve the programs that drive the device
// directly and end the process when the device cannot be set up.

#include "scripting/mod_vexa.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorvel {

namespace {

// open, ioctl and fcntl are variadic, so their addresses do not fit the fixed signatures in
// VexaDeviceOps; these wrappers give each call the exact type. systemOpen passes no permission
// argument, so flags must not contain O_CREAT.
int systemOpen(const char *path, int flags) { return open(path, flags); }
int systemIoctl(int fd, unsigned long request, void *record) { return ioctl(fd, request, record); }
int systemClose(int fd) { return close(fd); }
ssize_t systemRead(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }
int systemGetFlags(int fd) { return fcntl(fd, F_GETFL); }
int systemSetFlags(int fd, int flags) { return fcntl(fd, F_SETFL, flags); }

const VexaDeviceOps systemOps = {
    .open = systemOpen,
    .ioctl = systemIoctl,
    .close = systemClose,
    .read = systemRead,
    .getFlags = systemGetFlags,
    .setFlags = systemSetFlags,
};

// The table behind every device call in this file. It is never null, because vexaSetDeviceOps puts
// systemOps in place of a null argument, so callers use it unchecked.
const VexaDeviceOps *deviceOps = &systemOps;

// An empty variable counts as unset. The result may point into the environment itself and is not
// copied, so a later change of the variable can invalidate it until vexaReadSettings runs again.
const char *deviceFromEnvironment() {
    const char *value = getenv("DORVEL_VEXA_DEVICE");
    return value != nullptr && value[0] != '\0' ? value : VEXA_DEVICE;
}

// Both conditions are needed: loop = 1 with mode "rx" still uses the device, as does mode "loop"
// with loop = 0.
bool loopMode() { return vexaConfig.loop != 0 && strstr(vexaConfig.mode, "loop") != nullptr; }

// copyName puts name into a record; false when it does not fit with its zero.
bool copyName(VexaLineIfName *record, const char *name) {
    // A 47-character name fits the 48-byte field with its zero; 48 characters are refused rather
    // than cut, since a cut name could select a different interface.
    size_t length = strlen(name);
    if (length >= sizeof record->name) return false;
    memcpy(record->name, name, length + 1);
    return true;
}

// Unlike copyName this cuts text that is too long, and still terminates it. A null text becomes an
// empty one.
void copyText(char *field, size_t size, const char *text) {
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

int request(int fd, unsigned long code, void *record) { return deviceOps->ioctl(fd, code, record); }

int interconnect(int fd, const char *a, const char *b, unsigned long code, const char *what) {
    VexaInterconnect record = {};
    // Both names are checked before the request, so a name that does not fit leaves the device
    // untouched.
    if (!copyName(&record.first, a) || !copyName(&record.second, b)) return -1;
    if (request(fd, code, &record) < 0) {
        doPrintf("============================= ioctl %s (%s)", what, strerror(errno));
        return -1;
    }
    return 0;
}

// Works as read, change, write: the record is fetched first so that the bytes in rest go back as
// the driver gave them. The descriptor test makes this a successful no-op in loop mode, where no
// device stands behind fd.
int setThreshold(int fd, int value, bool report) {
    if (loopMode() || fd < 0) return 0;
    VexaThresholds record = {};
    if (request(fd, VEXA_GET_THRESHOLDS, &record) < 0) {
        doPrintf("============================= ioctl get_thresholds (%s)", strerror(errno));
        return -1;
    }
    if (report) doPrintf("old ThresholdRead = %d", static_cast<int>(record.threshold));
    // A value of 0 or less keeps the current threshold, yet the record is still written back
    // unchanged.
    if (value > 0) record.threshold = value;
    if (request(fd, VEXA_SET_THRESHOLDS, &record) < 0) {
        doPrintf("============================= ioctl set_thresholds (%s)", strerror(errno));
        return -2;
    }
    if (report) doPrintf("new ThresholdRead = %d", static_cast<int>(record.threshold));
    return 0;
}

// pluginCall hands a mode command line to the device's modem plug-in. Returns 0, -1
// when the call failed, or 1 when the plug-in answered with an error.
int pluginCall(int fd, int function, const char *mode, const char *call, const char *answer) {
    VexaModeCall record = {};
    // With at most 103 characters in the 112-byte field, 9 bytes stay zero: the terminator and the
    // 8 that must remain clear.
    if (strlen(mode) > static_cast<size_t>(VEXA_MODE_MAX)) return -1;
    copyText(record.plugin, sizeof record.plugin, "Modem");
    record.function = function;
    copyText(record.mode, sizeof record.mode, mode);
    if (request(fd, VEXA_PLUGIN_CALL, &record) < 0) {
        doPrintf("============================= plugin call %s(%d,\"%s\") (%s)", call, fd, mode,
                 strerror(errno));
        return -1;
    }
    // The request itself succeeded here, so errno says nothing; the plug-in's own verdict comes
    // back in the record.
    if (record.result != 0) {
        doPrintf("============================= %s plugin returned error: %d.", answer,
                 static_cast<int>(record.result));
        return 1;
    }
    return 0;
}

// Prints nothing on failure, unlike the other request helpers, and does not test fd; callers that
// accept a negative descriptor must check it first.
int modemCall(int fd, unsigned long code) {
    VexaModemRecord record = {};
    copyText(record.plugin, sizeof record.plugin, "Modem");
    copyText(record.debug, sizeof record.debug, "dbg");
    return request(fd, code, &record) < 0 ? -1 : 0;
}

// openDevice opens path or ends the process with status code after the message.
int openDevice(const char *path, int flags, int code) {
    // The codes passed in are negative, and the parent process sees only their low 8 bits: -20
    // arrives as status 236.
    int fd = deviceOps->open(path, flags);
    if (fd < 0) {
        doPrintf("============================= open (%s)", strerror(errno));
        exit(code);
    }
    return fd;
}

void failed(const char *what, int code) {
    doPrintf("============================= %s (%s)", what, strerror(errno));
    exit(code);
}

// The order is start, mode, connect, and each step ends the process with its own code. Loop mode
// does not divert this path: the device is still opened and only the mode call is skipped.
int openModem(const char *path, const char *name, const char *mode) {
    int fd = openDevice(path, O_RDWR, -20);
    if (vexaStartModem(fd) != 0) exit(-21);
    if (vexaSetRxMode(fd, mode) != 0) exit(-22);
    if (vexaRxConnect(fd, name) != 0) failed("rx connect", -23);
    return fd;
}

}  // namespace

// Set by a call at start-up, so an initialiser in another source file may run earlier and still
// find device null.
VexaSettings vexaSettings = {deviceFromEnvironment()};
// The -1 in rxHandle lets vexaOpenWrite tell that no receive socket has been opened yet.
VexaConfig vexaConfig = {{}, 0, {}, {}, -1};

void vexaReadSettings() { vexaSettings.device = deviceFromEnvironment(); }

// Passing the returned table back in restores the earlier state.
const VexaDeviceOps *vexaSetDeviceOps(const VexaDeviceOps *ops) {
    const VexaDeviceOps *previous = deviceOps;
    deviceOps = ops != nullptr ? ops : &systemOps;
    return previous;
}

// Leaves rxHandle alone, so a handle stored by an earlier vexaOpenRead stays in force.
void vexaSetup(const char *mode, int loop, const char *rxPath, const char *txPath) {
    copyText(vexaConfig.mode, sizeof vexaConfig.mode, mode);
    vexaConfig.loop = loop;
    copyText(vexaConfig.rxPath, sizeof vexaConfig.rxPath, rxPath);
    copyText(vexaConfig.txPath, sizeof vexaConfig.txPath, txPath);
}

void doPrintf(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
    fflush(stdout);
}

bool vexaCheckWriteable(const char *name) {
    // Tested here although vexaTxConnect would refuse the name too, because by then the device
    // would already be open.
    if (strlen(name) >= static_cast<size_t>(VEXA_NAME_SIZE)) return false;
    int fd = deviceOps->open(vexaSettings.device, O_WRONLY);
    if (fd < 0) return false;
    // Both -1 and -2 count as not writeable; only 0 leads to the disconnect.
    int connected = vexaTxConnect(fd, name);
    // A failed disconnect does not change the answer: the connection was possible.
    if (connected == 0) (void)vexaTxDisconnect(fd, name);
    deviceOps->close(fd);
    return connected == 0;
}

int vexaTxConnect(int fd, const char *name) {
    if (fd < 0) return 0;
    VexaLineIfName record = {};
    if (!copyName(&record, name)) return -1;
    if (request(fd, VEXA_SET_LINEIF_SRC, &record) < 0) {
        doPrintf("============================= ioctl set_lineif_src '%s' (%s)", name, strerror(errno));
        return -1;
    }
    // Only the success of the read-back matters. It may overwrite record, whose content is not
    // compared with name.
    if (request(fd, VEXA_GET_LINEIF_SRC, &record) < 0) {
        doPrintf("============================= ioctl get_lineif_src '%s' (%s)", name, strerror(errno));
        return -2;
    }
    return 0;
}

int vexaTxDisconnect(int fd, const char *name) {
    VexaLineIfName record = {};
    if (!copyName(&record, name)) return -1;
    // The transmit path is disconnected before its source is cleared; if the first request fails,
    // the second is not sent.
    if (request(fd, VEXA_TX_DISCONNECT, nullptr) < 0) return -1;
    if (request(fd, VEXA_CLEAR_LINEIF_SRC, &record) < 0) return -1;
    return 0;
}

int vexaRxConnect(int fd, const char *name) {
    if (fd < 0) return 0;
    VexaLineIfName record = {};
    if (!copyName(&record, name)) return -1;
    if (request(fd, VEXA_SET_OWN_SRC, &record) < 0) {
        doPrintf("============================= ioctl set_own_src (%s)", strerror(errno));
        return -1;
    }
    if (request(fd, VEXA_GET_OWN_SRC, &record) < 0) {
        doPrintf("============================= ioctl get_own_src (%s)", strerror(errno));
        return -2;
    }
    return 0;
}

int vexaEnableInterconnect(int fd, const char *a, const char *b) {
    doPrintf("============================= EnableInterconnect %d '%s' to '%s'", fd, a, b);
    return interconnect(fd, a, b, VEXA_CONNECT_LINEIFS, "connect_lineifs");
}

int vexaDisableInterconnect(int fd, const char *a, const char *b) {
    doPrintf("============================= DisableInterconnect %d '%s' to '%s'", fd, a, b);
    return interconnect(fd, a, b, VEXA_DISCONNECT_LINEIFS, "disconnect_lineifs");
}

int vexaSetThresholdRead(int fd, int value) { return setThreshold(fd, value, true); }

int vexaSetThresholdWrite(int fd, int value) { return setThreshold(fd, value, false); }

int vexaSetRxMode(int fd, const char *mode) {
    if (loopMode() || fd < 0) return 0;
    // The plug-in's error (1) and a failed call (-1) both become -1 here, while vexaSetTxMode
    // keeps them apart as -2 and -1.
    return pluginCall(fd, VEXA_PLUGIN_SET_RX_MODE, mode, "SetRxMode", "set_rx_mode") == 0 ? 0 : -1;
}

int vexaSetTxMode(int fd, const char *mode) {
    if (loopMode() || fd < 0) return 0;
    int rc = pluginCall(fd, VEXA_PLUGIN_SET_TX_MODE, mode, "SetTxMode", "set_tx_mode");
    return rc == 0 ? 0 : rc < 0 ? -1 : -2;
}

int vexaFlushTxQueue(int fd) {
    if (loopMode() || fd < 0) return 0;
    if (request(fd, VEXA_FLUSH_TX, nullptr) < 0) {
        doPrintf("============================= can't flush tx (%s)", strerror(errno));
        return -1;
    }
    return 0;
}

int vexaFlushRdQueue(int fd) {
    if (loopMode() || fd < 0) return 0;
    if (request(fd, VEXA_FLUSH_RD, nullptr) < 0) {
        doPrintf("============================= can't flush rd (%s)", strerror(errno));
        return -1;
    }
    // The driver may still hold blocks read before the flush: drop them without waiting.
    int flags = deviceOps->getFlags(fd);
    // Without O_NONBLOCK the read that finds the queue empty could wait for new data and hang the
    // flush.
    deviceOps->setFlags(fd, flags | O_NONBLOCK);
    char block[VEXA_RD_BLOCK];
    ssize_t got;
    // A full block means more may follow; a short one, 0 or -1 ends the loop. Reads of 512, 512
    // and 176 bytes stop after the third.
    do {
        got = deviceOps->read(fd, block, sizeof block);
        doPrintf("============================= flushing rd %d", static_cast<int>(got));
    } while (got == static_cast<ssize_t>(sizeof block));
    doPrintf("============================= rd flushed");
    // Puts the saved flags back so that later reads on this descriptor wait or not as they did
    // before the flush.
    deviceOps->setFlags(fd, flags);
    return 0;
}

int vexaStartModem(int fd) {
    if (fd < 0) return 0;
    return modemCall(fd, VEXA_START_MODEM);
}

// Has no test for a negative descriptor, so unlike vexaStartModem it passes one on and reports the
// failure.
int vexaStopModem(int fd) { return modemCall(fd, VEXA_STOP_MODEM); }

int makeNamedSocket(const char *path) {
    doPrintf("UNIXSOCKET: %s(): bind to '%s'", __func__, path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        exit(1);
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    copyText(address.sun_path, sizeof address.sun_path, path);
    // bind creates the socket file and fails when path already exists, so a file left by an
    // earlier run must be gone before this call.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

int vexaOpenRead(const char *path, const char *name, int threshold) {
    int fd;
    // In loop mode path and name are ignored, the socket is bound to rxPath, and threshold becomes
    // the socket's low-water mark for receiving.
    if (loopMode()) {
        fd = makeNamedSocket(vexaConfig.rxPath);
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &threshold, sizeof threshold);
        doPrintf("============================= VexaOpenRead opened %s handle=%d", vexaConfig.rxPath, fd);
    } else {
        fd = openDevice(path, O_RDONLY, -10);
        doPrintf("============================= read using line interface '%s'.", name);
        if (vexaRxConnect(fd, name) != 0) failed("rx connect", -11);
        if (vexaSetThresholdRead(fd, threshold) != 0) failed("set threshold read", -12);
    }
    // Flushing comes last, so data queued before or during the set-up is dropped. In loop mode the
    // call does nothing and returns 0.
    if (vexaFlushRdQueue(fd) != 0) failed("flush rd queue", -13);
    doPrintf("============================= vexaOpenRead done");
    // Stored for vexaOpenWrite, which in loop mode returns this same descriptor; vexaOpenRead must
    // therefore run first, and closing one handle closes both.
    vexaConfig.rxHandle = fd;
    return fd;
}

int vexaOpenWrite(const char *path, const char *name, int threshold) {
    int fd;
    if (loopMode()) {
        // Both directions of the loop share the receive socket.
        fd = vexaConfig.rxHandle;
        if (fd < 0)
            doPrintf("============================= VexaOpenWrite read handle not open %s", vexaConfig.txPath);
        else
            doPrintf("============================= VexaOpenWrite opened %s handle=%d", vexaConfig.txPath, fd);
    } else {
        fd = openDevice(path, O_WRONLY, -10);
        if (vexaTxConnect(fd, name) != 0) failed("tx connect", -11);
        if (vexaSetThresholdWrite(fd, threshold) != 0) failed("set threshold write", -12);
        if (vexaFlushTxQueue(fd) != 0) failed("flush tx queue", -13);
    }
    doPrintf("============================= vexaOpenWrite done");
    return fd;
}

int vexaOpenDtmf(const char *path, const char *name) { return openModem(path, name, VEXA_MODE_DTMF); }

int vexaOpenToneDetection(const char *path, const char *name) {
    return openModem(path, name, VEXA_MODE_TONE_DETECTION);
}

int lua_checkVexaWriteable(lua_State *L) noexcept {
    // Lua also counts numbers as strings here, so checkWriteable(12) tests the interface "12".
    if (!lua_isstring(L, 1)) return 0;
    lua_pushboolean(L, vexaCheckWriteable(lua_tostring(L, 1)));
    return 1;
}

namespace {
const luaL_Reg vexalib[] = {
    {"checkWriteable", lua_checkVexaWriteable},
    {nullptr, nullptr},
};
}  // namespace

int luaopen_vexa(lua_State *L) noexcept {
    // Leaves the module table on the stack, which the return value 1 hands to the caller.
    luaL_openlib(L, "vexa", vexalib, 0);
    return 1;
}

}  // namespace dorvel
