#pragma once
// The control connection to the signalling process: a TCP client or the process's own
// standard input and output, cut into lines of JSON, one message per line each way.

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <span>
#include <uv.h>

#include "engine/tk_types.h"
#include "runtime/list.h"

namespace tarvik {

constexpr size_t TK_SESSION_KEY_LEN = 32;
// A control line may hold at most this many bytes, its line feed not counted; a longer one is
// answered as a parse error and framing resumes behind its line feed.
constexpr size_t TK_MAX_LINE = 1 << 20;
// Reading stops while more than this many bytes of answers wait to be written (a controller
// that does not read would otherwise have the engine hold every answer), and goes on once they
// are down to the low mark. What a read brought is framed and answered whole before it stops.
constexpr size_t TK_UNSENT_HIGH = 1 << 20;
constexpr size_t TK_UNSENT_LOW = TK_UNSENT_HIGH / 2;
// Ending ("exit", the end of the input) waits at least this long, then until every answer is
// written, checking again at the poll interval. It gives up on a controller that has taken no
// byte for the stall time, or whose side is closed (a write failed). Milliseconds.
constexpr uint64_t TK_EXIT_DELAY_MS = 100;
constexpr uint64_t TK_EXIT_POLL_MS = 100;
constexpr uint64_t TK_EXIT_STALL_MS = 10000;

enum : int32_t {
    CLIENT_IO_TCP = 0,
    CLIENT_IO_STDIO = 1,
};

struct FileInput;

struct ClientIo {
    uv_loop_t *loop;
    int32_t mode;
    uv_stream_t *inStream;
    uv_stream_t *outStream;
    uv_handle_t *connection;  // the TCP handle, or the standard-input pipe
    FileInput *fileInput;     // stdio: standard input read as a file (inStream is then NULL)
    const char *host;         // TCP: the host argument as given
    uv_pipe_t *outPipe;       // stdio: the standard-output pipe
    int32_t port;
    sockaddr_storage peer;
    int32_t connected;
    int32_t logLevel;
    ListHead sessions;  // SessionEntry, newest first
    uv_timer_t exitTimer;     // first after TK_EXIT_DELAY_MS, then every TK_EXIT_POLL_MS
    bool exitTimerStarted;
    bool ending;              // no more requests are read; the process ends once the answers are out
    bool exitDue;             // the least delay has passed: the process ends as soon as nothing is unsent
    bool outputGone;          // a write failed or was refused: nothing more reaches the controller
    bool freeing;             // clientIoFree runs: cancelled writes end nothing
    size_t drainLast;         // unsent bytes at the last look, to see them go down
    uint64_t drainProgressAt; // loop time (ms) when answers last left
    char *reassembly;  // pending bytes of an incomplete line, NUL-terminated
    int32_t used;
    int32_t capacity;
    bool discarding;  // an overlong line is being skipped up to its line feed
    bool readPaused;  // reading waits for the unsent answers to drain to TK_UNSENT_LOW
};

// Exit status after "exit" or the end of the stream: the low 8 bits of the last "exitCode",
// -1 (255) when none was given.
extern int32_t exitCode;
// The protocol layers initDataChannel registers, in this order (the last is asked first); the
// tables must outlive the connection.
void tkSetLayers(std::span<TkProtocolInterface *const> layers);
extern const char *processIdentifier;

[[nodiscard]] ClientIo *clientIoAlloc(const char *host, const char *port, int logLevel, uv_loop_t *loop);
// Announces the engine: framework set up, layers registered, session key, "100 idle", reading.
// 0, or -1 when no session key could be made.
[[nodiscard]] int initDataChannel(ClientIo *io);
void clientIoFree(ClientIo *io);
int clientIoLogLevel(const ClientIo *io);
// Writes one line: CR and LF inside the text leave as NUL bytes. 0 or a libuv error.
int dataSendMsg(void *io, const char *text);
// Stops reading, frees every instance, closes every channel ("102 channelClosed") and ends the
// process once every answer is written, TK_EXIT_DELAY_MS at the soonest (startExitTimer).
// inputEnded closes a standard-input pipe that has reached its end; "exit" leaves it open, and
// the lines read with it are still handled. A TCP socket stays open for the answers either way.
void clientIoShutdown(ClientIo *io, bool inputEnded);
// Ends the process with exitCode, after TK_EXIT_DELAY_MS and once no answer is left unsent, or
// given up (see TK_EXIT_STALL_MS). Later calls change nothing.
void startExitTimer(ClientIo *io);

// The per-process session key announced in "100 idle"; JT_ENCRYPTED values are decrypted with
// it. Stores 32 in *lengthOut when lengthOut is not NULL.
uint8_t *tkGetAesSessionKey(size_t *lengthOut);

uv_loop_t *getMainLoop();
// Closes every handle of the loop, lets their close callbacks run, and closes the loop.
void closeLoop(uv_loop_t *loop);

}  // namespace tarvik
