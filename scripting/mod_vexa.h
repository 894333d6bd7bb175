#pragma once
// The script module vexa and the line-interface device helpers around it. The device
// driver behind "/dev/vexa" is not ours: these functions fix only the records and the
// ioctl requests the daemon passes to it. Every device call goes through the table
// VexaDeviceOps, which tests replace with a fake device. Messages go to standard
// output as whole lines (doPrintf).

#include <lua.hpp>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstdint>

namespace dorvel {

constexpr const char VEXA_DEVICE[] = "/dev/vexa";
constexpr int VEXA_NAME_SIZE = 48;        // a line-interface name with its terminating zero
constexpr int VEXA_PLUGIN_SIZE = 32;
constexpr int VEXA_MODE_SIZE = 112;       // a mode command line, zero-filled
constexpr int VEXA_MODE_MAX = 103;        // characters of a mode text: the last 8 bytes stay zero
constexpr int VEXA_RD_BLOCK = 512;        // bytes dropped per read while flushing the receive queue
constexpr int VEXA_PATH_SIZE = 108;       // a local socket path of the loop mode
constexpr int VEXA_PLUGIN_SET_RX_MODE = 1;
constexpr int VEXA_PLUGIN_SET_TX_MODE = 4;
constexpr const char VEXA_MODE_DTMF[] = "rxg711 -r | rxdtmf";
constexpr const char VEXA_MODE_TONE_DETECTION[] = "rxg711 -r | rxmdm -v 0";

// Records passed to the device; the driver reads them and fills those of the read
// commands. Everything not set is zero.
struct VexaLineIfName {
    char name[VEXA_NAME_SIZE];               // zero-terminated
};
struct VexaInterconnect {
    VexaLineIfName first;
    VexaLineIfName second;
};
struct VexaThresholds {
    int32_t       threshold;                 // the only word the helpers change
    unsigned char rest[8];                   // passed back as read
};
struct VexaModeCall {
    char          plugin[VEXA_PLUGIN_SIZE];  // "Modem"
    int32_t       function;                  // VEXA_PLUGIN_SET_RX_MODE or _TX_MODE
    int32_t       result;                    // 0 in, the plug-in's error code out (0 accepted)
    char          mode[VEXA_MODE_SIZE];
    unsigned char unused[88];
};
struct VexaModemRecord {
    char          plugin[VEXA_PLUGIN_SIZE];  // "Modem"
    int32_t       zero;
    char          debug[4];                  // "dbg"
    unsigned char unused[8];
};
static_assert(sizeof(VexaLineIfName) == 48 && sizeof(VexaInterconnect) == 96);
static_assert(sizeof(VexaThresholds) == 12 && sizeof(VexaModeCall) == 240);
static_assert(sizeof(VexaModemRecord) == 48);

// Device requests: direction, type 'f', number and record size in the Linux encoding.
constexpr unsigned long VEXA_GET_THRESHOLDS = _IOR('f', 1, VexaThresholds);
constexpr unsigned long VEXA_SET_THRESHOLDS = _IOW('f', 2, VexaThresholds);
constexpr unsigned long VEXA_TX_DISCONNECT = _IO('f', 4);
constexpr unsigned long VEXA_FLUSH_RD = _IO('f', 5);
constexpr unsigned long VEXA_SET_OWN_SRC = _IOW('f', 8, VexaLineIfName);
constexpr unsigned long VEXA_GET_OWN_SRC = _IOR('f', 9, VexaLineIfName);
constexpr unsigned long VEXA_SET_LINEIF_SRC = _IOW('f', 11, VexaLineIfName);
constexpr unsigned long VEXA_GET_LINEIF_SRC = _IOR('f', 12, VexaLineIfName);
constexpr unsigned long VEXA_CLEAR_LINEIF_SRC = _IOW('f', 13, VexaLineIfName);
constexpr unsigned long VEXA_CONNECT_LINEIFS = _IOW('f', 14, VexaInterconnect);
constexpr unsigned long VEXA_DISCONNECT_LINEIFS = _IOW('f', 15, VexaInterconnect);
constexpr unsigned long VEXA_START_MODEM = _IOW('f', 21, VexaModemRecord);
constexpr unsigned long VEXA_STOP_MODEM = _IOW('f', 22, VexaModemRecord);
constexpr unsigned long VEXA_PLUGIN_CALL = _IOWR('f', 23, VexaModeCall);
constexpr unsigned long VEXA_FLUSH_TX = _IO('f', 25);

// The calls made on the device. Each returns what the system call returns: a negative
// value with errno set on failure.
struct VexaDeviceOps {
    int     (*open)(const char *path, int flags);
    int     (*ioctl)(int fd, unsigned long request, void *record);   // record nullptr: none
    int     (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t size);
    int     (*getFlags)(int fd);                                      // fcntl F_GETFL
    int     (*setFlags)(int fd, int flags);                           // fcntl F_SETFL
};

// vexaSetDeviceOps makes ops the device (nullptr: the system's calls) and returns the
// table it replaces. ops must outlive its use.
const VexaDeviceOps *vexaSetDeviceOps(const VexaDeviceOps *ops);

// The device path checkWriteable opens: DORVEL_VEXA_DEVICE, default VEXA_DEVICE. Read
// once at start-up; vexaReadSettings reads the environment again (tests).
struct VexaSettings {
    const char *device;
};
extern VexaSettings vexaSettings;
void vexaReadSettings();

// The helpers' configuration; the loop mode runs over local datagram sockets in place
// of the device.
struct VexaConfig {
    char    mode[VEXA_MODE_SIZE];            // the loop mode needs "loop" in it ...
    int32_t loop;                            // ... and this flag set
    char    rxPath[VEXA_PATH_SIZE];          // receive socket of the loop mode
    char    txPath[VEXA_PATH_SIZE];          // transmit socket of the loop mode
    int32_t rxHandle;                        // set by vexaOpenRead, -1 before
};
extern VexaConfig vexaConfig;

// vexaSetup fills the first four fields of vexaConfig (texts are cut to their fields).
void vexaSetup(const char *mode, int loop, const char *rxPath, const char *txPath);

// doPrintf prints the formatted text and a line feed on standard output and flushes.
void doPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// vexaCheckWriteable opens the device for writing, connects the transmit path to the
// line interface name and disconnects it again. Returns true when the connection was
// accepted; false without a device, for a refused interface or a name of
// VEXA_NAME_SIZE characters or more (then without any device call).
bool vexaCheckWriteable(const char *name);

// Device helpers. A descriptor below 0 gives 0 without a device call (not so
// vexaTxDisconnect, the interconnect helpers and vexaStopModem). A name that does not
// fit VexaLineIfName, or a mode text longer than VEXA_MODE_MAX, gives -1 without a call.
int vexaTxConnect(int fd, const char *name);        // 0; -1 set refused; -2 read-back refused
int vexaTxDisconnect(int fd, const char *name);     // 0; -1
int vexaRxConnect(int fd, const char *name);        // 0; -1 set refused; -2 read-back refused
int vexaEnableInterconnect(int fd, const char *a, const char *b);    // 0; -1
int vexaDisableInterconnect(int fd, const char *a, const char *b);   // 0; -1
int vexaSetThresholdRead(int fd, int value);        // 0; -1 get refused; -2 set refused
int vexaSetThresholdWrite(int fd, int value);       // as vexaSetThresholdRead
int vexaSetRxMode(int fd, const char *mode);        // 0; -1 (call refused or plug-in error)
int vexaSetTxMode(int fd, const char *mode);        // 0; -1 call refused; -2 plug-in error
int vexaFlushTxQueue(int fd);                       // 0; -1
int vexaFlushRdQueue(int fd);                       // 0; -1
int vexaStartModem(int fd);                         // 0; -1
int vexaStopModem(int fd);                          // 0; -1

// makeNamedSocket returns a local datagram socket bound to path; it ends the process
// with status 1 when the socket cannot be made or bound.
int makeNamedSocket(const char *path);

// The openers return a ready descriptor; any failure prints its message and ends the
// process (vexaOpenRead and vexaOpenWrite with -10 to -13, the other two -20 to -23).
int vexaOpenRead(const char *path, const char *name, int threshold);
int vexaOpenWrite(const char *path, const char *name, int threshold);
int vexaOpenDtmf(const char *path, const char *name);
int vexaOpenToneDetection(const char *path, const char *name);

// vexa.checkWriteable(name) for scripts: one boolean, no value without a name.
int lua_checkVexaWriteable(lua_State *L) noexcept;

// luaopen_vexa registers "checkWriteable" as the global "vexa"; returns 1.
int luaopen_vexa(lua_State *L) noexcept;

}  // namespace dorvel
