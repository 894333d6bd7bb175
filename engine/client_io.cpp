#include "engine/client_io.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>

#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "engine/runtime_params.h"
#include "runtime/crypto.h"
#include "runtime/my_malloc.h"
#include "runtime/qos.h"
#include "runtime/strings.h"

namespace tarvik {

int32_t exitCode = -1;
const char *processIdentifier = "";

namespace {

std::span<TkProtocolInterface *const> layerTables;

uint8_t aesKey[TK_SESSION_KEY_LEN];

struct WriteReq {
    uv_write_t req;
    ClientIo *io;
    char *block;
};

}  // namespace

// Standard input that epoll cannot watch (a regular file, /dev/null, another device that is no
// terminal) is read through the worker pool instead, one block at a time and never two reads at
// once, so that its lines reach the framing in order and the loop thread never waits on a disk.
struct FileInput {
    uv_fs_t req;    // first: the read's callback finds the record through it
    ClientIo *io;   // NULL once the connection is freed during a read; that read's callback frees the record
    bool reading;   // a read is in flight
    char block[64 * 1024];
};

namespace {

void freeIoHandle(uv_handle_t *handle) { my_free(handle, __func__, __LINE__); }

void closeStream(uv_stream_t *stream) {
    auto *h = reinterpret_cast<uv_handle_t *>(stream);
    if (h != nullptr && !uv_is_closing(h)) uv_close(h, freeIoHandle);
}

// Bytes of answers handed to the output but not yet written; none once nothing more can be.
size_t unsentBytes(const ClientIo *io) {
    if (io->outStream == nullptr || io->outputGone) return 0;
    return uv_stream_get_write_queue_size(io->outStream);
}

// Bytes a TCP socket holds that the controller's side has not yet acknowledged. A pipe keeps what
// was written for its reader after the process is gone; a TCP socket does not, once requests are
// left unread in it (after "exit"): its close then resets the connection, and the controller's
// side drops what had not reached it yet. What it acknowledged stays readable there.
size_t unacknowledgedBytes(const ClientIo *io) {
    if (io->mode != CLIENT_IO_TCP || io->outStream == nullptr || io->outputGone) return 0;
    uv_os_fd_t fd;
    int queued = 0;
    if (uv_fileno(reinterpret_cast<const uv_handle_t *>(io->outStream), &fd) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued > 0 ? static_cast<size_t>(queued) : 0;
}

// What the controller has still to receive of the answers.
size_t answersOwed(const ClientIo *io) { return unsentBytes(io) + unacknowledgedBytes(io); }

void uvExitTimerCb(uv_timer_t *timer) {
    auto *io = static_cast<ClientIo *>(timer->data);
    io->exitDue = true;
    size_t unsent = answersOwed(io);
    uint64_t now = uv_now(io->loop);
    if (unsent < io->drainLast) io->drainProgressAt = now;
    io->drainLast = unsent;
    if (unsent > 0) {
        if (now - io->drainProgressAt < TK_EXIT_STALL_MS) return;
        channelLog(io, 0, "(%s) the controller took no answer for %d s, %zu bytes of answers dropped", __func__,
                   static_cast<int>(TK_EXIT_STALL_MS / 1000), unsent);
    }
    channelLogClose();
    syslogServerRelease();
    // The "exit" and end-of-stream paths end here without the allocator report.
    exit(exitCode & 0xff);
}

// Ends the process on the next loop pass when the least delay has passed and the last answer
// has gone (or can no longer go).
void exitWhenWritten(ClientIo *io) {
    if (io->exitDue && !io->freeing && unsentBytes(io) == 0)
        uv_timer_start(&io->exitTimer, uvExitTimerCb, 0, TK_EXIT_POLL_MS);
}

// A write that cannot be made ends the connection for good. Over TCP the one handle carries
// both directions, so the process would run on deaf and mute: end it as the end of the stream
// does. On stdio reading goes on, and later writes are lost. While ending, what is still queued
// can no longer reach the controller either: waiting for it would only hold the exit up.
void writeFailed(ClientIo *io) {
    io->connected = 0;
    if (io->freeing) return;
    if (io->ending || io->mode == CLIENT_IO_TCP) {
        if (!io->outputGone && io->outStream != nullptr)
            channelLog(io, 0, "(%s) output failed, %zu bytes of answers dropped", __func__,
                       uv_stream_get_write_queue_size(io->outStream));
        io->outputGone = true;
        clientIoShutdown(io, true);
        exitWhenWritten(io);
    } else {
        closeStream(io->outStream);
        io->outStream = nullptr;
    }
}

void resumeReading(ClientIo *io);

void on_write_done(uv_write_t *req, int status) {
    auto *w = reinterpret_cast<WriteReq *>(req);
    ClientIo *io = w->io;
    my_free(w->block, __func__, __LINE__);
    my_free(w, __func__, __LINE__);
    if (status < 0) {
        channelLog(io, 0, "(%s) error, close connection", __func__);
        writeFailed(io);
    } else if (io->ending) {
        io->drainProgressAt = uv_now(io->loop);
        exitWhenWritten(io);
    }
    resumeReading(io);
}

void alloc_buffer(uv_handle_t *, size_t suggested, uv_buf_t *buf) {
    buf->base = static_cast<char *>(my_malloc(suggested, __func__, __LINE__));
    buf->len = buf->base != nullptr ? suggested : 0;
}

void refuseOverlong(ClientIo *io) {
    channelLog(io, 0, "(%s) control line longer than %zu bytes dropped", __func__, TK_MAX_LINE);
    sendErrorMsg(io, "none", "", TK_ERR_PARSE);
}

// Hands every complete line of `text` to the dispatcher and returns where the unfinished tail
// begins. An overlong line is answered once as a parse error and skipped up to its line feed.
size_t handleLines(ClientIo *io, char *text, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\n') continue;
        text[i] = '\0';
        if (io->discarding) {
            io->discarding = false;
        } else if (i - start > TK_MAX_LINE) {
            // The pending part was within the limit, but the read that brought the line feed
            // carried the line past it.
            refuseOverlong(io);
        } else {
            processJsonMsg(io, text + start);
        }
        start = i + 1;
    }
    return start;
}

void dropOverlong(ClientIo *io) {
    refuseOverlong(io);
    io->discarding = true;
    io->used = 0;
    if (io->reassembly != nullptr) io->reassembly[0] = '\0';
}

void getMsgFromReadData(ClientIo *io, ssize_t n, char *block) {
    char *text = block;
    size_t length = static_cast<size_t>(n);
    if (io->used > 0) {
        size_t need = static_cast<size_t>(io->used) + length + 1;
        if (need > static_cast<size_t>(io->capacity)) {
            char *grown = static_cast<char *>(my_realloc(io->reassembly, need, __func__, __LINE__));
            if (grown == nullptr) {
                channelLog(io, 0, "(%s) REALLOC of %d bytes failed", __func__, static_cast<int>(need));
                io->used = 0;
                return;
            }
            io->reassembly = grown;
            io->capacity = static_cast<int32_t>(need);
        }
        memcpy(io->reassembly + io->used, block, length);
        io->used += static_cast<int32_t>(length);
        io->reassembly[io->used] = '\0';
        text = io->reassembly;
        length = static_cast<size_t>(io->used);
    }
    size_t tailStart = handleLines(io, text, length);
    size_t tail = length - tailStart;
    if (io->discarding) {
        io->used = 0;  // still inside an overlong line: nothing of it is kept
        return;
    }
    if (tail > TK_MAX_LINE) {
        dropOverlong(io);
        return;
    }
    if (tail > 0) {
        if (text == io->reassembly) {
            memmove(io->reassembly, text + tailStart, tail);  // the buffer already holds more than the tail
        } else {
            if (static_cast<size_t>(io->capacity) < tail + 1) {
                char *grown = static_cast<char *>(my_realloc(io->reassembly, tail + 1, __func__, __LINE__));
                if (grown == nullptr) {
                    channelLog(io, 0, "(%s) REALLOC of %d bytes failed", __func__, static_cast<int>(tail + 1));
                    io->used = 0;
                    return;
                }
                io->reassembly = grown;
                io->capacity = static_cast<int32_t>(tail + 1);
            }
            memcpy(io->reassembly, text + tailStart, tail);
        }
        io->reassembly[tail] = '\0';
    }
    io->used = static_cast<int32_t>(tail);
}

// The end of the input, a read error or a buffer that could not be had: the end of the stream.
void inputEnded(ClientIo *io, const char *function) {
    channelLog(io, 1, "(%s) JSON control stream closed", function);
    clientIoShutdown(io, true);
}

// Called after a block is framed: stops reading while too many answers wait to be written.
// True when reading stopped; a write completion starts it again (resumeReading).
bool pauseReading(ClientIo *io) {
    if (io->ending || unsentBytes(io) <= TK_UNSENT_HIGH) return false;
    if (io->inStream != nullptr) uv_read_stop(io->inStream);
    io->readPaused = true;
    return true;
}

void on_client_read(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf) {
    auto *io = static_cast<ClientIo *>(stream->data);
    if (n < 0) {
        my_free(buf->base, __func__, __LINE__);
        inputEnded(io, __func__);
        return;
    }
    if (n > 0) getMsgFromReadData(io, n, buf->base);
    my_free(buf->base, __func__, __LINE__);
    if (n > 0) pauseReading(io);
}

void onFileRead(uv_fs_t *req);

void readFileInput(ClientIo *io) {
    FileInput *in = io->fileInput;
    uv_buf_t buf = uv_buf_init(in->block, sizeof in->block);
    // Offset -1 reads on from the descriptor's own position, as a pipe is read.
    int rc = uv_fs_read(io->loop, &in->req, 0, &buf, 1, -1, onFileRead);
    if (rc != 0) {
        channelLog(io, 0, "(%s) uv_fs_read returned %d (%s)", __func__, rc, uv_strerror(rc));
        inputEnded(io, __func__);
        return;
    }
    in->reading = true;
}

void onFileRead(uv_fs_t *req) {
    auto *in = reinterpret_cast<FileInput *>(req);
    ssize_t n = req->result;
    uv_fs_req_cleanup(req);
    in->reading = false;
    ClientIo *io = in->io;
    if (io == nullptr) {
        my_free(in, __func__, __LINE__);
        return;
    }
    if (io->ending) return;  // "exit" stopped the reading
    if (n < 0) channelLog(io, 0, "(%s) reading standard input failed (%s)", __func__, uv_strerror(static_cast<int>(n)));
    if (n <= 0) {
        inputEnded(io, __func__);
        return;
    }
    getMsgFromReadData(io, n, in->block);
    if (!io->ending && !pauseReading(io)) readFileInput(io);
}

void startReading(ClientIo *io) {
    if (io->fileInput != nullptr) {
        readFileInput(io);
        return;
    }
    int rc = uv_read_start(io->inStream, alloc_buffer, on_client_read);
    if (rc != 0) channelLog(io, 2, "(%s) uv_read returned %d", __func__, rc);
}

// Reading goes on once the answers have drained to the low mark, or can no longer be written
// (a failed write on stdio closes the output, and reading goes on until the input ends). After
// "exit", the end of the input or SIGINT it stays stopped.
void resumeReading(ClientIo *io) {
    if (!io->readPaused || io->ending || io->freeing || unsentBytes(io) > TK_UNSENT_LOW) return;
    io->readPaused = false;
    startReading(io);
}

// Pipes, sockets and terminals can be watched for readiness; files and devices such as /dev/null
// cannot (epoll refuses them), nor can what is no stream at all (a directory, a closed descriptor).
bool inputIsWatchable(uv_file fd) {
    switch (uv_guess_handle(fd)) {
    case UV_NAMED_PIPE:
    case UV_TTY:
    case UV_TCP:
    case UV_UDP: return true;
    default: return false;
    }
}

// Opens standard input as a pipe stream, or for reading as a file: 0 or -1 (logged).
int openStdin(ClientIo *io, uv_loop_t *loop) {
    if (!inputIsWatchable(0)) {
        auto *in = static_cast<FileInput *>(my_calloc(1, sizeof(FileInput), __func__, __LINE__));
        if (in == nullptr) {
            channelLog(nullptr, 0, "malloc file uvInHandle FAILED");
            return -1;
        }
        in->io = io;
        io->fileInput = in;
        return 0;
    }
    auto *in = static_cast<uv_pipe_t *>(my_calloc(1, sizeof(uv_pipe_t), __func__, __LINE__));
    if (in == nullptr) {
        channelLog(nullptr, 0, "malloc pipe uvInHandle FAILED)");
        return -1;
    }
    int rc = uv_pipe_init(loop, in, 0);
    if (rc != 0) {
        channelLog(nullptr, 0, "pipe init uvInHandle FAILED %d (%s)", rc, uv_strerror(rc));
        my_free(in, __func__, __LINE__);
        return -1;
    }
    in->data = io;
    io->inStream = reinterpret_cast<uv_stream_t *>(in);
    io->connection = reinterpret_cast<uv_handle_t *>(in);
    if ((rc = uv_pipe_open(in, 0)) != 0) {
        channelLog(nullptr, 0, "pipe open uvInHandle FAILED %d (%s)", rc, uv_strerror(rc));
        return -1;
    }
    return 0;
}

void on_connect(uv_connect_t *req, int status) {
    auto *io = static_cast<ClientIo *>(req->data);
    my_free(req, __func__, __LINE__);
    srand(static_cast<unsigned>(time(nullptr)));
    if (status < 0) {
        channelLog(io, 0, "(%s) connect failed with %d", __func__, status);
        // No connection was ever made: a failure to start, like a host that does not resolve.
        exitCode = -1;
        closeStream(io->inStream);
        io->inStream = io->outStream = nullptr;
        io->connection = nullptr;
        startExitTimer(io);
        return;
    }
    io->connected = 1;
    auto *tcp = reinterpret_cast<uv_tcp_t *>(io->connection);
    if (uv_tcp_nodelay(tcp, 1) != 0) channelLog(io, 0, "(%s) could not disable Nagle's algorithm", __func__);
    if (uv_tcp_keepalive(tcp, 1, 10) != 0) channelLog(io, 0, "(%s) could not set TCP keep alive", __func__);
    if (uv_stream_set_blocking(io->inStream, 0) != 0)
        channelLog(io, 0, "(%s) could not disable blocking I/O", __func__);
    if (initDataChannel(io) != 0) startExitTimer(io);
}

}  // namespace

uint8_t *tkGetAesSessionKey(size_t *lengthOut) {
    if (lengthOut != nullptr) *lengthOut = TK_SESSION_KEY_LEN;
    return aesKey;
}

int clientIoLogLevel(const ClientIo *io) { return io != nullptr ? io->logLevel : 0; }

uv_loop_t *getMainLoop() { return uv_default_loop(); }

void startExitTimer(ClientIo *io) {
    if (io->exitTimerStarted) return;
    io->exitTimerStarted = true;
    io->drainLast = answersOwed(io);
    io->drainProgressAt = uv_now(io->loop);
    uv_timer_init(io->loop, &io->exitTimer);
    io->exitTimer.data = io;
    uv_timer_start(&io->exitTimer, uvExitTimerCb, TK_EXIT_DELAY_MS, TK_EXIT_POLL_MS);
}

void clientIoShutdown(ClientIo *io, bool inputEnded) {
    if (io->ending) return;
    io->ending = true;
    if (io->inStream != nullptr) uv_read_stop(io->inStream);
    // On stdio only the input goes. Over TCP the one socket also carries the answers still
    // unsent and the "102 channelClosed" lines: a controller that only shut its sending side
    // down still reads them, and the socket closes when the process ends.
    if (inputEnded && io->mode == CLIENT_IO_STDIO) {
        closeStream(io->inStream);
        io->inStream = nullptr;
        io->connection = nullptr;
    }
    if (inputEnded && io->mode == CLIENT_IO_TCP) io->connected = 0;
    closeAllInstances(io);
    startExitTimer(io);
}

int dataSendMsg(void *host, const char *text) {
    auto *io = static_cast<ClientIo *>(host);
    if (io == nullptr || text == nullptr) return UV_EINVAL;
    if (io->outStream == nullptr || io->outputGone) return UV_EPIPE;
    size_t len = strlen(text);
    auto *w = static_cast<WriteReq *>(my_calloc(1, sizeof(WriteReq), __func__, __LINE__));
    char *block = static_cast<char *>(my_malloc(len + 2, __func__, __LINE__));
    if (w == nullptr || block == nullptr) {
        channelLog(io, 0, "(%s) malloc failed in line %d, close connection", __func__, __LINE__);
        my_free(w, __func__, __LINE__);
        my_free(block, __func__, __LINE__);
        writeFailed(io);
        return UV_ENOMEM;
    }
    // A message always leaves as exactly one line.
    for (size_t i = 0; i < len; i++) block[i] = (text[i] == '\r' || text[i] == '\n') ? '\0' : text[i];
    block[len] = '\n';
    block[len + 1] = '\0';
    w->io = io;
    w->block = block;
    uv_buf_t buf = uv_buf_init(block, static_cast<unsigned>(len + 1));
    int rc = uv_write(&w->req, io->outStream, &buf, 1, on_write_done);
    if (rc != 0) {
        my_free(block, __func__, __LINE__);
        my_free(w, __func__, __LINE__);
    }
    return rc;
}

void tkSetLayers(std::span<TkProtocolInterface *const> layers) { layerTables = layers; }

int initDataChannel(ClientIo *io) {
    tkInit(io, io->host, io->port, processIdentifier, dataSendMsg, syslogOutput, stopSession);
    for (TkProtocolInterface *layer : layerTables) tkAddProtocol(layer);

    // Never announce a key that is not random: a zero key would let anyone forge encrypted values.
    if (aesRandomKey(aesKey, static_cast<int32_t>(TK_SESSION_KEY_LEN)) != 0) {
        channelLog(nullptr, 0, "(%s) could not make a session key, giving up", __func__);
        exitCode = -1;
        return -1;
    }
    char keyHex[2 * TK_SESSION_KEY_LEN + 1];
    hexenc(keyHex, sizeof keyHex, aesKey, TK_SESSION_KEY_LEN);

    auto *status = static_cast<ChannelStatus *>(my_calloc(1, sizeof(ChannelStatus), __func__, __LINE__));
    if (status != nullptr) {
        strcpy(status->channelName, "none");
        strcpy(status->mediaDriver, "RTP");
        strcpy(status->localIp, "IN IP4 0.0.0.0");
        status->processId = processIdentifier;
        status->sessionKey = keyHex;
        sendChannelMsg(io, status, "100 idle");
        my_free(status, __func__, __LINE__);
    }

    startReading(io);
    qosInit();
    tkLoadRuntimeParams("Tarvik.ini");
    if (const char *p = tkGetRuntimeParam("parameter")) channelLog(nullptr, 0, "(%s) Tarvik.ini: parameter=%s", __func__, p);
    return 0;
}

ClientIo *clientIoAlloc(const char *host, const char *port, int logLevel, uv_loop_t *loop) {
    auto *io = static_cast<ClientIo *>(my_calloc(1, sizeof(ClientIo), __func__, __LINE__));
    if (io == nullptr) return nullptr;
    io->loop = loop;
    io->logLevel = logLevel;
    listInitHead(&io->sessions, nullptr, nullptr, nullptr);

    if (strcmp(host, "stdio") == 0) {
        io->mode = CLIENT_IO_STDIO;
        if (openStdin(io, loop) != 0) {
            clientIoFree(io);
            return nullptr;
        }
        auto *out = static_cast<uv_pipe_t *>(my_calloc(1, sizeof(uv_pipe_t), __func__, __LINE__));
        if (out == nullptr) {
            channelLog(nullptr, 0, "malloc pipe uvOutHandle FAILED");
            clientIoFree(io);
            return nullptr;
        }
        int rc = uv_pipe_init(loop, out, 0);
        if (rc != 0) {
            channelLog(nullptr, 0, "pipe init uvOutHandle FAILED %d (%s)", rc, uv_strerror(rc));
            my_free(out, __func__, __LINE__);
            clientIoFree(io);
            return nullptr;
        }
        out->data = io;
        io->outStream = reinterpret_cast<uv_stream_t *>(out);
        io->outPipe = out;
        if ((rc = uv_pipe_open(out, 1)) != 0) {
            channelLog(nullptr, 0, "pipe open uvOutHandle FAILED %d (%s)", rc, uv_strerror(rc));
            clientIoFree(io);
            return nullptr;
        }
        if (initDataChannel(io) != 0) {
            clientIoFree(io);
            return nullptr;
        }
        return io;
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) == 0) {
        channelLog(nullptr, 0, "%s: %s:%s resolved as IPv4.", __func__, host, port);
    } else {
        hints.ai_family = AF_INET6;
        if (getaddrinfo(host, port, &hints, &res) != 0) {
            channelLog(nullptr, 0, "%s: could not resolve host '%s'", __func__, host);
            clientIoFree(io);
            return nullptr;
        }
        channelLog(nullptr, 0, "%s: [%s]:%s resolved as IPv6.", __func__, host, port);
    }
    io->host = host;
    io->port = atoi(port);
    memcpy(&io->peer, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);

    auto *tcp = static_cast<uv_tcp_t *>(my_calloc(1, sizeof(uv_tcp_t), __func__, __LINE__));
    if (tcp == nullptr || uv_tcp_init(loop, tcp) != 0) {
        my_free(tcp, __func__, __LINE__);
        clientIoFree(io);
        return nullptr;
    }
    tcp->data = io;
    io->connection = reinterpret_cast<uv_handle_t *>(tcp);
    io->inStream = io->outStream = reinterpret_cast<uv_stream_t *>(tcp);
    auto *req = static_cast<uv_connect_t *>(my_calloc(1, sizeof(uv_connect_t), __func__, __LINE__));
    int rc = req != nullptr ? uv_tcp_connect(req, tcp, reinterpret_cast<sockaddr *>(&io->peer), on_connect) : UV_ENOMEM;
    if (rc != 0) {
        channelLog(nullptr, 0, "connect uvHandle %s:%s FAILED %d", host, port, rc);
        my_free(req, __func__, __LINE__);
        clientIoFree(io);
        return nullptr;
    }
    req->data = io;
    io->mode = CLIENT_IO_TCP;
    return io;
}

void clientIoFree(ClientIo *io) {
    if (io == nullptr) return;
    // Closing the output cancels the writes still queued; their completions below must not
    // take that for a controller that went away.
    io->freeing = true;
    if (io->mode == CLIENT_IO_STDIO) {
        closeStream(io->inStream);
        if (io->outPipe != nullptr) closeStream(reinterpret_cast<uv_stream_t *>(io->outPipe));
        if (FileInput *in = io->fileInput) {
            // A read still in the worker pool cannot be called back; its callback frees the record.
            if (in->reading) {
                in->io = nullptr;
            } else {
                my_free(in, __func__, __LINE__);
            }
            io->fileInput = nullptr;
        }
        uv_tty_reset_mode();
    } else if (io->connection != nullptr) {
        closeStream(reinterpret_cast<uv_stream_t *>(io->connection));
    }
    // Sessions still listed when the process is stopped by SIGINT. Their channels stay open,
    // and the loop passes below may still tick them: they must not reach a freed instance.
    while (auto *e = static_cast<SessionEntry *>(listRemoveFirst(&io->sessions))) freeSessionEntry(e);
    my_free(io->reassembly, __func__, __LINE__);
    if (io->exitTimerStarted && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&io->exitTimer)))
        uv_close(reinterpret_cast<uv_handle_t *>(&io->exitTimer), nullptr);
    // The handles close on the next loop pass; the record must outlive the exit timer's close.
    uv_run(io->loop, UV_RUN_NOWAIT);
    my_free(io, __func__, __LINE__);
    qosDeInit();
    tkCleanup();
}

void closeLoop(uv_loop_t *loop) {
    if (uv_loop_close(loop) != UV_EBUSY) return;
    uv_walk(
        loop,
        [](uv_handle_t *h, void *) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
}

}  // namespace tarvik
