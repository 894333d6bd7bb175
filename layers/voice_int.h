#pragma once
// Internal interface of the VOICE layer: the job record shared by the layer and its state
// machine (voice.cpp) and the gateway packet protocol (voice_packet.cpp). Nothing outside the
// layer includes this.

#include <cstdint>
#include <netinet/in.h>
#include <uv.h>

#include "engine/tk_job.h"
#include "engine/tk_layer.h"
#include "layers/uvhelper.h"

namespace tarvik {

// States of a job; the values index stateStrings.
enum : uint32_t {
    STATE_IDLE = 0,     // no mode started yet; a job that returns here ends
    STATE_STREAM = 1,   // stream mode: files, DTMF and line reports
    STATE_VOICE = 2,    // gateway mode: the line's audio goes to and comes from the gateway
    STATE_CLEANUP = 3,  // aborted; waiting for the receive file's close
};

// Command indexes: their order is that of the command list and of the command enumeration.
enum : int {
    VOICE_CMD_STREAM = 0,
    VOICE_CMD_SEND_FILE = 1,
    VOICE_CMD_RECEIVE_FILE = 2,
    VOICE_CMD_SEND_DTMF = 3,
    VOICE_CMD_CONNECT = 4,
    VOICE_CMD_LUA = 5,
    VOICE_CMD_USER_ABORT = 6,
    VOICE_CMD_COUNT = 7,
};

// Layer events beyond the commands and the TK_EVENT_* bases: received digits and reports of the
// DTMF receiver, and received gateway packets (base + command byte).
constexpr int VOICE_EVENT_FILE_ERROR = 400;
constexpr int VOICE_EVENT_DTMF0 = 401;  // to VOICE_EVENT_DTMF0 + 9
constexpr int VOICE_EVENT_DTMF_STAR = 411;
constexpr int VOICE_EVENT_DTMF_HASH = 412;
constexpr int VOICE_EVENT_DTMF_A = 413;  // to VOICE_EVENT_DTMF_D
constexpr int VOICE_EVENT_DTMF_D = 416;
constexpr int VOICE_EVENT_CNG = 417;
constexpr int VOICE_EVENT_CED = 418;
constexpr int VOICE_EVENT_ENERGY = 419;
constexpr int VOICE_EVENT_SILENCE = 420;
constexpr int VOICE_EVENT_PACKET_BASE = 500;
constexpr int VOICE_EVENT_TX_UNDERRUN = TK_EVENT_TX_BASE + static_cast<int>(TKTE_TX_UNDERRUN);
constexpr int VOICE_EVENT_TX_PULL = TK_EVENT_TX_BASE + static_cast<int>(TKTE_TX_PULL);

// Command bytes of the gateway packets.
constexpr int HT_DATA = 0;
constexpr int HT_DTMF = 1;
constexpr int HT_OFFHOOK = 2;
constexpr int HT_ONHOOK = 3;
constexpr int HT_DATA_REQ = 4;
constexpr int HT_ALIVE = 5;
constexpr int HT_DROP_DATA = 6;
constexpr int HT_ID_REQ = 7;
constexpr int HT_ID_ACK = 8;
constexpr int HT_REROUTE = 9;
constexpr int HT_INTERCONNECT = 10;
constexpr int HT_STOP_SEND_DATA = 11;
constexpr int HT_START_SEND_DATA = 12;
constexpr int HT_BCHANNEL = 13;
constexpr int HT_ID_OK = 14;
constexpr int HT_ONHOOK_ACK = 15;
constexpr int HT_ONHOOK_OK = 16;
constexpr int HT_COMMAND_COUNT = 17;

// Fixed sizes of the packets.
constexpr int HT_HEADER_SIZE = 4;
constexpr int HT_CONTROL_SIZE = 5;
constexpr int HT_ID_ACK_MIN = 7;  // the acknowledgement is read up to ack_needed
constexpr int HT_ID_SIZE = 520;

// Gateway audio for playback: the block size, and the room below which a block is full.
constexpr int VOICE_PLAY_BLOCK = 800;
constexpr int VOICE_PLAY_MIN_ROOM = 160;
constexpr int VOICE_MODE_ALAW = TKM_RTP + 4;

// The decoded fields of the commands (each JSON key is the field's name).
struct VoiceCommand {
    int32_t command;  // index into the command list
    char commandText[129];
    char channelName[129];
    char address[4097];
    int32_t port;
    char calledPartyNumber[25];
    char callingPartyNumber[25];
    char redirectingPartyNumber[25];
    char sendFile[4097];
    char receiveFile[4097];
    char scriptFile[4097];
    char jobId[257];
    int32_t debugSession;
    int32_t debugRTP;
    int32_t debugChannel;
    int32_t debugModem;
    char cmdId[129];
    char dtmf[2];
    char gateway[64];
    char datagateway[64];
    char project[64];
    char language[32];
    char pin[32];
    char dataId[32];
};

// The record every status line is made from.
struct VoiceStatus {
    char *status;     // points at a constant text; never freed
    char *errorText;  // likewise
    char channelName[129];
    char startTime[257];
    int32_t duration;  // seconds
    char jobId[257];
    char cmdId[129];
};

// One job. Owned by the engine's session list from alloc to free.
struct VoiceInstance {
    UvHelperFile *sendFileHandle;     // the transfer of "voiceStreamSendFile", or NULL
    UvHelperFile *receiveFileHandle;  // the recording, or NULL
    int32_t receiveFileState;         // VOICE_RX_FILE_*
    TkJob *workJob;                   // the "voiceLua" job, or NULL; it frees the instance when destroyed
    int32_t workerBusy;               // 1 while that job is queued or running
    TkChannel *workChannel;           // what the job was handed; the loop thread never changes it
    uv_udp_t *udpHandle;              // gateway mode's socket, or NULL; freed by its close completion
    sockaddr_storage gatewayAddress;  // the only sender accepted, and where packets go
    TkChannel *channel;               // NULL again once the job has ended
    char jobIdText[257];
    uint32_t state;
    VoiceCommand commandParsed;  // kept between commands
    VoiceStatus statusRecord;
    int32_t logLevels[TK_LOG_NAMES];
    KitClock clock;        // started when the job binds its channel
    int32_t connected;     // 1 while the gateway call is up
    int32_t sendCounter;   // 0..255
    uint8_t htId;
    const uint8_t *packet;  // the received packet being handled, or NULL
    int32_t packetLength;
    TkDataBuffer *receiveBlock;  // gateway audio being collected
    TkDataBuffer *savedBlock;    // a full block waiting to be played
    int32_t playbackStarted;
};

enum : int32_t {
    VOICE_RX_FILE_NONE = 0,
    VOICE_RX_FILE_OPEN = 1,
    VOICE_RX_FILE_CLOSING = 2,
};

extern TkProtocolInterface voiceInterface;

// ---- voice.cpp ----

// The job's result (TK_LAYER_KEEP or TK_LAYER_FINISHED) after handling `event`.
int sessionStateMachine(VoiceInstance *v, int event);
// Ends the job outside the state machine (a completion that cannot go on).
void voiceEndJob(VoiceInstance *v);
void voiceSendStatus(VoiceInstance *v, const char *status, const char *errorText);
const char *voiceEventName(int event);

// ---- voice_packet.cpp ----

// 0, or -1 when the gateway's address is not a numeric address with a port, or the socket cannot
// be made, bound or started (logged).
[[nodiscard]] int openUdpConnection(VoiceInstance *v);
// Stops taking datagrams; what still arrives is dropped. Sends still complete.
void stopUdpReceive(VoiceInstance *v);
// Closes the socket; its memory is freed by the close completion.
void closeUdpConnection(VoiceInstance *v);
void sendIdReq(VoiceInstance *v);
void sendIdOk(VoiceInstance *v);
void sendDataReq(VoiceInstance *v);
void sendData(VoiceInstance *v, const uint8_t *data, int length);
void sendDtmf(VoiceInstance *v, char digit);
void sendOffhookReq(VoiceInstance *v);
void sendOnhookReq(VoiceInstance *v);
void sendOnhookOk(VoiceInstance *v);
// Playback of the gateway's audio.
void voiceInit(VoiceInstance *v);
void voiceFlush(VoiceInstance *v);
void voiceEnqueue(VoiceInstance *v);
void voiceEnqueueIdle(VoiceInstance *v);
// Releases the playback blocks.
void voiceFreeBlocks(VoiceInstance *v);

}  // namespace tarvik
