// The VOICE gateway packets over UDP: one socket per job, the packet senders, the receiver and the
// buffering of the gateway's audio for playback.
//
// A call, as the datagrams go (job -> gateway, <- gateway):
//
//   -> HT_ID_REQ (numbers, gateway, project, language, pin, channel)
//   <- HT_ID_ACK (commid: the id of later packets; ack_needed)
//   -> HT_ID_OK when ack_needed is 'Y', then HT_OFFHOOK and the first HT_DATA_REQ
//   -> HT_DATA with every received line block      <- HT_DATA with audio to play
//   -> HT_DATA_REQ whenever there is room for more  -> HT_DTMF with each detected digit
//   ends by the gateway:  <- HT_ONHOOK
//   ends by the job:      -> HT_ONHOOK, <- HT_ONHOOK_ACK, -> HT_ONHOOK_OK

#include <cstdlib>
#include <cstring>

#include "layers/voice_int.h"
#include "runtime/my_malloc.h"
#include "runtime/net.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// Fields of the ID packets: offset and size.
struct IdField {
    // Counted from the start of the packet, so it includes the four header bytes.
    int offset;
    // Includes the terminator that putField keeps inside the field, so 64 leaves room for 63
    // characters.
    int size;
};
// The fields lie back to back: 8 + 64 = 72 is where the calling number starts, and so on to 456.
// Resizing one of them moves those after it, on the gateway's side as well.
constexpr IdField kCalled = {8, 64}, kCalling = {72, 64}, kRerouted = {136, 64}, kGateway = {200, 64},
                  kDataGateway = {264, 64}, kProject = {328, 64}, kLanguage = {392, 32}, kPin = {424, 32},
                  kVexaChannel = {456, 64};
// Checks only that the last field ends the packet, 456 + 64 = 520; a gap or overlap between
// earlier fields would not be noticed here.
static_assert(kVexaChannel.offset + kVexaChannel.size == HT_ID_SIZE);

// Single bytes between the 4-byte header and the first text field at offset 8.
constexpr int kIdDchannel = 4, kIdBchannel = 5, kIdAckNeeded = 6;

// One datagram on its way out; libuv owns it from the send until its completion.
struct VoiceSendRecord {
    // Must stay the first member: onUdpSend casts the request pointer that libuv returns straight
    // back to the record.
    uv_udp_send_t request;
    // Bytes in the packet alone, without this record's own fields.
    int32_t length;
    // Shares the record's allocation, so freeing the record frees the bytes too. They must
    // therefore stay untouched until the send has completed.
    uint8_t packet[];
};

// The memory comes zeroed, and the senders rely on that: whatever they do not fill in goes out as
// zero bytes. Returns NULL when memory runs out, and the senders then give up on the packet.
VoiceSendRecord *udpAllocUvTxBuffer(int length) {
    auto *r = static_cast<VoiceSendRecord *>(
        my_calloc(1, sizeof(VoiceSendRecord) + static_cast<size_t>(length), __func__, __LINE__));
    if (r != nullptr) r->length = length;
    return r;
}

void udpFreeUvBuffer(VoiceSendRecord *r) { my_free(r, __func__, __LINE__); }

// Wraps within one byte: after 255 comes (255 + 1) & 0xff = 0.
void increaseSendCount(VoiceInstance *v) { v->sendCounter = (v->sendCounter + 1) & 0xff; }

// Fills the four header bytes and uses up a packet number. The number is taken when the packet is
// built, so one that sendToUdpConnection then discards leaves a gap in the sequence.
void initHtPacket(VoiceInstance *v, int command, uint8_t *packet) {
    // A non-empty dataId text overrides htId again with each packet; when it is empty, htId keeps
    // its earlier value. Only the low eight bits count: "300" gives 300 & 0xff = 44, and a text
    // without leading digits gives 0.
    if (v->commandParsed.dataId[0] != '\0')
        v->htId = static_cast<uint8_t>(strtol(v->commandParsed.dataId, nullptr, 10) & 0xff);
    packet[0] = static_cast<uint8_t>(v->sendCounter);
    increaseSendCount(v);
    packet[1] = static_cast<uint8_t>(command);
    packet[2] = v->htId;
    packet[3] = 0;
}

// Reads the second byte, so a received packet must have its length checked first.
int getCommandFromHtPacket(const uint8_t *packet) { return packet[1]; }

void putField(uint8_t *packet, IdField field, const char *text) {
    // Cut to the field, always terminated inside it; the rest of the field stays zero.
    strncpy4(reinterpret_cast<char *>(packet + field.offset), field.size, text, 0);
}

// Received fields need not contain a terminator; strnlen with the precision in the format keeps
// the read inside the field.
void dumpField(VoiceInstance *v, const char *label, const uint8_t *packet, IdField field) {
    const char *text = reinterpret_cast<const char *>(packet + field.offset);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s %24s=%.*s", v->jobIdText, label,
          static_cast<int>(strnlen(text, static_cast<size_t>(field.size))), text);
}

// Used for both directions. The caller guarantees the four header bytes; anything beyond them is
// read only after a length check, because a received packet may be shorter than its command
// suggests.
void dumpHtPacket(VoiceInstance *v, const uint8_t *packet, int length) {
    const int command = getCommandFromHtPacket(packet);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                       nr=%d", v->jobIdText, packet[0]);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                  command=%s (%d)", v->jobIdText,
          voiceEventName(VOICE_EVENT_PACKET_BASE + command), command);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                       id=%d", v->jobIdText, packet[2]);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                   commid=%d", v->jobIdText, packet[3]);
    // The byte is printed as a number, so 'N' appears as 78 and 'Y' as 89.
    if ((command == HT_OFFHOOK || command == HT_ONHOOK || command == HT_ONHOOK_OK) && length >= HT_CONTROL_SIZE) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s               ack_needed=%d", v->jobIdText, packet[4]);
    } else if ((command == HT_ID_REQ || command == HT_ID_ACK) && length >= HT_ID_SIZE) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                 dchannel=%c", v->jobIdText, packet[kIdDchannel]);
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s                 bchannel=%c", v->jobIdText, packet[kIdBchannel]);
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s               ack_needed=%c", v->jobIdText,
              packet[kIdAckNeeded]);
        dumpField(v, "called_party_number", packet, kCalled);
        dumpField(v, "calling_party_number", packet, kCalling);
        dumpField(v, "rerouted_number", packet, kRerouted);
        dumpField(v, "gateway", packet, kGateway);
        dumpField(v, "datagateway", packet, kDataGateway);
        dumpField(v, "project", packet, kProject);
        dumpField(v, "language", packet, kLanguage);
        dumpField(v, "pin", packet, kPin);
        dumpField(v, "vexa_channel", packet, kVexaChannel);
    }
}

// Runs once for a send that libuv accepted, whether it succeeded, failed or was cancelled, and is
// the place where such a record is freed.
void onUdpSend(uv_udp_send_t *request, int status) noexcept {
    auto *r = reinterpret_cast<VoiceSendRecord *>(request);
    // The job may be gone (its socket closed and pending sends cancelled): the handle's user
    // data is cleared when the job is freed, and the handle outlives every send.
    auto *v = static_cast<VoiceInstance *>(request->handle->data);
    if (status < 0 && v != nullptr)
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s UDP send error %s", v->jobIdText, uv_strerror(status));
    udpFreeUvBuffer(r);
}

// Takes over the record on all paths: it is freed at once when there is no socket or libuv refuses
// the send, otherwise by onUdpSend. Callers must not touch it afterwards.
void sendToUdpConnection(VoiceInstance *v, VoiceSendRecord *r) {
    if (v->udpHandle == nullptr) {
        udpFreeUvBuffer(r);
        return;
    }
    const int command = getCommandFromHtPacket(r->packet);
    // Audio and data requests flow throughout a call and would swamp the log.
    if (command != HT_DATA && command != HT_DATA_REQ) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s UDP send %d bytes to %s:%d", v->jobIdText, r->length,
              v->commandParsed.address, v->commandParsed.port);
        dumpHtPacket(v, r->packet, r->length);
    }
    // The small buffer descriptor may live on the stack because libuv copies it; the bytes it
    // points to are not copied, which is why they sit in the record.
    uv_buf_t buffer = uv_buf_init(reinterpret_cast<char *>(r->packet), static_cast<unsigned>(r->length));
    int rc = uv_udp_send(&r->request, v->udpHandle, &buffer, 1, reinterpret_cast<const sockaddr *>(&v->gatewayAddress),
                         onUdpSend);
    // When uv_udp_send itself fails, the completion is never called, so the record has to be freed
    // here.
    if (rc < 0) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s UDP send error %s", v->jobIdText, uv_strerror(rc));
        udpFreeUvBuffer(r);
    }
}

// A control packet: the header and one parameter byte.
void sendControl(VoiceInstance *v, int command, uint8_t parameter) {
    VoiceSendRecord *r = udpAllocUvTxBuffer(HT_CONTROL_SIZE);
    if (r == nullptr) return;
    initHtPacket(v, command, r->packet);
    r->packet[4] = parameter;
    sendToUdpConnection(v, r);
}

// Builds both ID packets sent by the job. With request false, the gateway fields get a fixed name
// and project, language and pin stay zero.
void sendIdPacket(VoiceInstance *v, int command, bool request) {
    VoiceSendRecord *r = udpAllocUvTxBuffer(HT_ID_SIZE);
    if (r == nullptr) return;
    const VoiceCommand &c = v->commandParsed;
    initHtPacket(v, command, r->packet);
    // The dchannel and bchannel bytes before this one are left at zero.
    r->packet[kIdAckNeeded] = 'Y';
    putField(r->packet, kCalled, c.calledPartyNumber);
    putField(r->packet, kCalling, c.callingPartyNumber);
    putField(r->packet, kRerouted, c.redirectingPartyNumber);
    putField(r->packet, kGateway, request ? c.gateway : "clientgw0");
    putField(r->packet, kDataGateway, request ? c.datagateway : "clientgw0");
    if (request) {
        putField(r->packet, kProject, c.project);
        putField(r->packet, kLanguage, c.language);
        putField(r->packet, kPin, c.pin);
    }
    putField(r->packet, kVexaChannel, c.channelName);
    sendToUdpConnection(v, r);
}

// A length of 0 tells libuv that there is no buffer; it then reports UV_ENOBUFS to onUdpRead,
// which handles it as a read error and closes the socket.
void udpAllocUvRxBuffer(uv_handle_t *, size_t suggested, uv_buf_t *buffer) noexcept {
    buffer->base = static_cast<char *>(my_malloc(suggested, __func__, __LINE__));
    buffer->len = buffer->base != nullptr ? suggested : 0;
}

// The base is NULL when the allocation above failed.
void freeRxBuffer(const uv_buf_t *buffer) {
    if (buffer->base != nullptr) my_free(buffer->base, __func__, __LINE__);
}

// The handle's memory may go only here, since libuv still uses it after uv_close has returned.
void freeUdpHandle(uv_handle_t *handle) noexcept { my_free(handle, __func__, __LINE__); }

// Compares family, port and address. Port and address are in network byte order on both sides, so
// they need no conversion.
bool fromGateway(const VoiceInstance *v, const sockaddr *sender) {
    if (sender == nullptr || sender->sa_family != v->gatewayAddress.ss_family) return false;
    if (sender->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(sender);
        const auto *g = reinterpret_cast<const sockaddr_in *>(&v->gatewayAddress);
        return a->sin_port == g->sin_port && a->sin_addr.s_addr == g->sin_addr.s_addr;
    }
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(sender);
    const auto *g = reinterpret_cast<const sockaddr_in6 *>(&v->gatewayAddress);
    return a->sin6_port == g->sin6_port && memcmp(&a->sin6_addr, &g->sin6_addr, sizeof a->sin6_addr) == 0;
}

// Gateway audio: collected into 800-byte blocks, each played when the channel asks for more.
void receiveAudio(VoiceInstance *v, const uint8_t *audio, int length) {
    if (v->receiveBlock == nullptr) {
        v->receiveBlock = tkDataBufferAlloc(VOICE_PLAY_BLOCK);
        if (v->receiveBlock == nullptr) {
            tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Error out of memory", v->jobIdText);
            return;
        }
        tkDataBufferSetMode(v->receiveBlock, VOICE_MODE_ALAW);
        tkDataBufferSetFlags(v->receiveBlock, 0);
    }
    int room = 0;
    uint8_t *at = tkDataBufferGetWrAddress(v->receiveBlock, &room);
    // A payload larger than the remaining room is left out whole, never split across two blocks.
    if (length > 0 && length <= room) {
        memcpy(at, audio, static_cast<size_t>(length));
        tkDataBufferAddBufferFill(v->receiveBlock, length);
        room -= length;
    }
    // With 160-octet payloads in an empty 800-octet block, the fourth leaves exactly 160, so more
    // is requested; the fifth leaves 0 and the block is full. With 240-octet payloads the third
    // leaves 80, so the block is passed on with 720 octets.
    if (room >= VOICE_PLAY_MIN_ROOM) {
        sendDataReq(v);
        return;
    }
    // At most one full block waits; a newer one replaces it, which limits the delay.
    if (v->savedBlock != nullptr) tkDataBufferFree(v->savedBlock);  // not played in time
    v->savedBlock = v->receiveBlock;
    v->receiveBlock = nullptr;
    tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s saveBlock %p(%d)", v->jobIdText, static_cast<void *>(v->savedBlock),
          tkDataBufferGetBufferFill(v->savedBlock));
    // The first full block starts playback itself. Later ones stay in savedBlock until
    // voiceEnqueue is called again, and no request is sent for them here. The flag returns to 0 in
    // voiceInit.
    if (v->playbackStarted == 0) {
        v->playbackStarted = 1;
        voiceEnqueue(v);
        sendDataReq(v);
    }
}

void onUdpRead(uv_udp_t *handle, ssize_t count, const uv_buf_t *buffer, const sockaddr *sender,
               unsigned) noexcept {
    auto *v = static_cast<VoiceInstance *>(handle->data);
    // libuv reports 0 when there is nothing left to read, and also for an empty datagram. The job
    // pointer is NULL once closeUdpConnection has detached the handle.
    if (count == 0 || v == nullptr) {
        freeRxBuffer(buffer);
        return;
    }
    if (count < 0) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s UDP read error %s", v->jobIdText,
              uv_strerror(static_cast<int>(count)));
        // Closing inside the callback is allowed: the handle's memory stays valid until the loop
        // runs freeUdpHandle. The buffer is still ours to free.
        closeUdpConnection(v);
        freeRxBuffer(buffer);
        return;
    }
    const auto *packet = reinterpret_cast<const uint8_t *>(buffer->base);
    const int length = static_cast<int>(count);
    char from[64] = "unknown";
    if (sender != nullptr && netPrintSockAddr(from, sizeof from, sender) == nullptr) strncpy4(from, sizeof from, "?", 0);
    // Checked before any byte of the packet is interpreted.
    if (!fromGateway(v, sender)) {
        tkLog(v->channel, TK_LOG_LAYER, 1, "voice:%s UDP %d bytes from %s dropped: not the gateway", v->jobIdText,
              length, from);
    } else if (v->channel == nullptr) {
        // The job has ended: nothing reaches the line or the signalling side any more.
    } else if (length < HT_HEADER_SIZE ||
               (getCommandFromHtPacket(packet) == HT_ID_ACK && length < HT_ID_ACK_MIN)) {
        tkLog(v->channel, TK_LOG_LAYER, 1, "voice:%s UDP %d bytes from %s dropped: too short", v->jobIdText, length,
              from);
    } else if (getCommandFromHtPacket(packet) != HT_DATA) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s UDP receive %d bytes from %s", v->jobIdText, length, from);
        dumpHtPacket(v, packet, length);
        // Lent to the state machine for the duration of the call only. The pointer is cleared
        // again before the buffer is freed, so the instance must still exist when the call
        // returns.
        v->packet = packet;
        v->packetLength = length;
        // The command byte is not limited to the known commands: HT_ID_ACK gives 500 + 8 = 508,
        // but any value up to 500 + 255 = 755 can arrive.
        sessionStateMachine(v, VOICE_EVENT_PACKET_BASE + getCommandFromHtPacket(packet));
        v->packet = nullptr;
        v->packetLength = 0;
    } else {
        receiveAudio(v, packet + HT_HEADER_SIZE, length - HT_HEADER_SIZE);
    }
    freeRxBuffer(buffer);
}

}  // namespace

// Expects no open socket in udpHandle, because the pointer is overwritten. The gateway's address
// is stored first, since its family decides what the socket is bound to.
int openUdpConnection(VoiceInstance *v) {
    const VoiceCommand &c = v->commandParsed;
    if (c.port < 1 || c.port > 65535 || netSockAddrFromString(c.address, &v->gatewayAddress, c.port) != 0) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s gateway address '%s' port %d is not a numeric address and port",
              v->jobIdText, c.address, c.port);
        return -1;
    }
    auto *h = static_cast<uv_udp_t *>(my_calloc(1, sizeof(uv_udp_t), __func__, __LINE__));
    if (h == nullptr) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Error out of memory", v->jobIdText);
        return -1;
    }
    int rc = uv_udp_init(tkGetLoop(), h);
    if (rc < 0) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s UDP socket: %s", v->jobIdText, uv_strerror(rc));
        // The handle never became active, so it is freed directly; after a successful init it has
        // to go through uv_close instead.
        my_free(h, __func__, __LINE__);
        return -1;
    }
    // Set before receiving starts, because onUdpRead finds its job through it.
    h->data = v;
    v->udpHandle = h;
    // The socket takes the gateway's family, so that its address is used as it is written.
    sockaddr_storage any{};
    // Binds to the wildcard address; the port stays 0, so the system picks a free one.
    if (v->gatewayAddress.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&any);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    rc = uv_udp_bind(h, reinterpret_cast<const sockaddr *>(&any), 0);
    if (rc == 0) rc = uv_udp_recv_start(h, udpAllocUvRxBuffer, onUdpRead);
    if (rc < 0) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s UDP socket: %s", v->jobIdText, uv_strerror(rc));
        // Also sets udpHandle back to NULL, so after a failure the job looks as if no socket had
        // been made.
        closeUdpConnection(v);
        return -1;
    }
    return 0;
}

// Does nothing once the socket is closed, so the order of the two calls does not matter.
void stopUdpReceive(VoiceInstance *v) {
    if (v->udpHandle != nullptr) uv_udp_recv_stop(v->udpHandle);
}

// May be called repeatedly; a second call finds no handle.
void closeUdpConnection(VoiceInstance *v) {
    uv_udp_t *h = v->udpHandle;
    if (h == nullptr) return;
    // Both links are cut before the close: packets built later are discarded in
    // sendToUdpConnection, and callbacks still to come see no job, which may be freed by then.
    v->udpHandle = nullptr;
    h->data = nullptr;
    uv_udp_recv_stop(h);
    uv_close(reinterpret_cast<uv_handle_t *>(h), freeUdpHandle);
}

void sendIdReq(VoiceInstance *v) {
    sendIdPacket(v, HT_ID_REQ, true);
    // Logged after the send because building the header is what derives htId from dataId.
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice%s %p ctx->commandParsed.dataId='%s' ctx->dataId=%d\n", "sendIdReq",
          static_cast<void *>(v), v->commandParsed.dataId, v->htId);
}

void sendIdOk(VoiceInstance *v) { sendIdPacket(v, HT_ID_OK, false); }

// Silently does nothing outside a call, so the playback functions can use it without checking.
void sendDataReq(VoiceInstance *v) {
    if (v->connected) sendControl(v, HT_DATA_REQ, 0);
}

// Copies the audio into the packet, so the caller keeps its buffer and may reuse it at once.
void sendData(VoiceInstance *v, const uint8_t *data, int length) {
    if (!v->connected || length < 1) return;
    VoiceSendRecord *r = udpAllocUvTxBuffer(HT_HEADER_SIZE + length);
    if (r == nullptr) return;
    initHtPacket(v, HT_DATA, r->packet);
    memcpy(r->packet + HT_HEADER_SIZE, data, static_cast<size_t>(length));
    sendToUdpConnection(v, r);
}

// The digit travels as its character code: '5' is sent as 53.
void sendDtmf(VoiceInstance *v, char digit) {
    if (v->connected) sendControl(v, HT_DTMF, static_cast<uint8_t>(digit));
}

// This and the on-hook packets do not depend on the connected flag, so they can be sent before the
// call is up or after it has been marked down. The letter fills the byte that dumpHtPacket shows
// as ack_needed.
void sendOffhookReq(VoiceInstance *v) { sendControl(v, HT_OFFHOOK, 'N'); }

void sendOnhookReq(VoiceInstance *v) { sendControl(v, HT_ONHOOK, 'Y'); }

void sendOnhookOk(VoiceInstance *v) { sendControl(v, HT_ONHOOK_OK, 'Y'); }

// Clears the pointers as well, so a repeated call is harmless and receiveAudio starts a new block.
void voiceFreeBlocks(VoiceInstance *v) {
    if (v->receiveBlock != nullptr) tkDataBufferFree(v->receiveBlock);
    if (v->savedBlock != nullptr) tkDataBufferFree(v->savedBlock);
    v->receiveBlock = nullptr;
    v->savedBlock = nullptr;
}

// Puts playback back to its start: collected audio is dropped and the next block to fill starts
// playing by itself. The channel is NULL once the job has ended.
void voiceInit(VoiceInstance *v) {
    voiceFreeBlocks(v);
    v->playbackStarted = 0;
    if (v->channel != nullptr) tkFlushTxData(v->channel);
}

// Dropping the blocks may also have dropped audio that was due to trigger the next request, so a
// new one is sent to restart the flow.
void voiceFlush(VoiceInstance *v) {
    voiceInit(v);
    sendDataReq(v);
}

// Queues exactly one block, the waiting one or else a filler, so the line has something to play
// even when the gateway is late. It needs a channel.
void voiceEnqueue(VoiceInstance *v) {
    TkDataBuffer *block = v->savedBlock;
    if (block != nullptr) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s sendBlock %p(%d)", v->jobIdText, static_cast<void *>(block),
              tkDataBufferGetBufferFill(block));
        // Cleared before the block is queued; otherwise voiceFreeBlocks or the next full block in
        // receiveAudio would free it while it is on its way to the line.
        v->savedBlock = nullptr;
    } else {
        block = tkDataBufferAlloc(VOICE_PLAY_BLOCK);
        if (block == nullptr) {
            tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Error out of memory", v->jobIdText);
            return;
        }
        int room = 0;
        memset(tkDataBufferGetWrAddress(block, &room), 0x55, VOICE_PLAY_BLOCK);
        // The filler has the full 800 octets, 100 ms at 8 kHz, which gives the gateway that long
        // to deliver the next block.
        tkDataBufferAddBufferFill(block, VOICE_PLAY_BLOCK);
        tkDataBufferSetMode(block, VOICE_MODE_ALAW);
        tkDataBufferSetFlags(block, 0);
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s sendBlock timeout", v->jobIdText);
    }
    tkEnqueueTxData(v->channel, block);
}

// Queues a single octet marked TKM_IDLE instead of A-law audio. Unlike voiceEnqueue it leaves
// savedBlock alone, so a waiting block is still there for later.
void voiceEnqueueIdle(VoiceInstance *v) {
    TkDataBuffer *block = tkDataBufferAlloc(1);
    if (block == nullptr) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Error out of memory", v->jobIdText);
        return;
    }
    tkDataBufferGetWrAddress(block, nullptr)[0] = 0xAA;
    tkDataBufferAddBufferFill(block, 1);
    tkDataBufferSetMode(block, TKM_IDLE);
    tkDataBufferSetFlags(block, 0);
    tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s sendBlock Idle", v->jobIdText);
    tkEnqueueTxData(v->channel, block);
}

}  // namespace tarvik
