// The VOICE layer: one job per "jobId" on one "g.711-" channel, in stream mode (line reports of
// DTMF, energy and silence; files sent to and recorded from the line; DTMF sent) or in gateway
// mode (the line's audio exchanged with a remote voice gateway in the packets of
// voice_packet.cpp). Commands and events meet in one state machine; statuses are made from one
// record by the `status` descriptor table.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "layers/layers.h"
#include "layers/voice_int.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// ---- descriptor tables ----

constexpr const char *kCommandWords =
    "voiceStream voiceStreamSendFile voiceStreamReceiveFile voiceStreamSendDtmf voiceConnectToQuorvant voiceLua "
    "voiceUserAbort";

// Members several commands share; one description serves every command's table.
const TkStructElement kCmdId = kitText(&VoiceCommand::cmdId, "cmdId", TK_OPTIONAL,
                                       KIT_DOC_CMD_ID);
// sessionCmd looks this name up on the job's first command; later commands run on the channel
// already held.
const TkStructElement kChannelName = kitText(&VoiceCommand::channelName, "channelName", TK_MANDATORY,
                                             "the \"g.711-\" channel the job runs on");
// Becomes jobIdText, the name in the log lines, when the state machine first runs.
const TkStructElement kJobId = kitText(&VoiceCommand::jobId, "jobId", TK_MANDATORY,
                                       KIT_DOC_JOB_ID);
// The position of the word in kCommandWords becomes the command number, which selects the entry of
// kCommandTables and is also the event given to the state machine. The words, that table,
// commandEventStrings and the VOICE_CMD_ numbers must therefore keep one order:
// voiceStreamSendDtmf is word 3, table 3 and name 3, counting from 0.
const TkStructElement kCommandIndex = kitEnum(&VoiceCommand::command, "command", kCommandWords, nullptr, nullptr);
// Reads the same request member a second time, as text, for the log of the decoded command.
const TkStructElement kCommandText = kitText(&VoiceCommand::commandText, "command", TK_MANDATORY,
                                             "the request (see the commands above)");
// This and the three levels below go through setLogLevelsFromCommand before the command itself is
// handled.
const TkStructElement kDebugSession = kitInt(&VoiceCommand::debugSession, "debugSession", TK_OPTIONAL,
                                             "log level of the VOICE layer for this job");
const TkStructElement kDebugRtp = kitInt(&VoiceCommand::debugRTP, "debugRTP", TK_OPTIONAL,
                                         KIT_DOC_RTP_LEVEL);
const TkStructElement kDebugChannel = kitInt(&VoiceCommand::debugChannel, "debugChannel", TK_OPTIONAL,
                                             KIT_DOC_CHANNEL_LEVEL);
const TkStructElement kDebugModem = kitInt(&VoiceCommand::debugModem, "debugModem", TK_OPTIONAL,
                                           KIT_DOC_MODEM_LEVEL);
const TkStructElement kCalledParty = kitText(&VoiceCommand::calledPartyNumber, "calledPartyNumber", TK_OPTIONAL,
                                             "the called number, passed to the gateway or script");
const TkStructElement kCallingParty = kitText(&VoiceCommand::callingPartyNumber, "callingPartyNumber", TK_OPTIONAL,
                                              "the calling number, passed to the gateway or script");
const TkStructElement kRedirectingParty =
    kitText(&VoiceCommand::redirectingPartyNumber, "redirectingPartyNumber", TK_OPTIONAL,
            "the redirecting number, passed to the gateway or script");

// The first five members are common to the command tables, because the first decoding of a request
// relies on them; the empty element ends the table.
const TkStructElement commandVoiceStream[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText, kDebugSession, kDebugRtp, kDebugChannel, kDebugModem,
    TkStructElement{},
};
// A non-empty sendFile also marks a file as being played: onStream clears it at the underrun that
// reports the file done.
const TkStructElement commandvoiceStreamSendFile[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText,
    kitText(&VoiceCommand::sendFile, "sendFile", TK_MANDATORY, "a raw A-law file sent to the line"),
    TkStructElement{},
};
const TkStructElement commandvoiceStreamReceiveFile[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText,
    kitText(&VoiceCommand::receiveFile, "receiveFile", TK_MANDATORY, "a raw A-law file the line is recorded to"),
    TkStructElement{},
};
// generateDtmf sends the first character of this text and does not look at the rest. The text
// stays set until the underrun that reports the digit as sent.
const TkStructElement commandvoiceStreamSendDtmf[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText,
    kitText(&VoiceCommand::dtmf, "dtmf", TK_MANDATORY, "one DTMF digit sent to the line (0-9, *, #, A-D)"),
    TkStructElement{},
};
const TkStructElement commandVoiceConnectToQuorvant[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText,
    kitText(&VoiceCommand::address, "address", TK_MANDATORY, "the voice gateway's numeric address"),
    kitInt(&VoiceCommand::port, "port", TK_MANDATORY, "the voice gateway's UDP port"),
    kCalledParty, kCallingParty, kRedirectingParty, kDebugSession, kDebugRtp, kDebugChannel, kDebugModem,
    kitText(&VoiceCommand::gateway, "gateway", TK_OPTIONAL, "the gateway's name, passed on"),
    kitText(&VoiceCommand::datagateway, "datagateway", TK_OPTIONAL, "the data gateway's name, passed on"),
    kitText(&VoiceCommand::project, "project", TK_OPTIONAL, "the project, passed on"),
    kitText(&VoiceCommand::language, "language", TK_OPTIONAL, "the language, passed on"),
    kitText(&VoiceCommand::pin, "pin", TK_OPTIONAL, "the PIN, passed on"),
    kitText(&VoiceCommand::dataId, "dataId", TK_OPTIONAL, "the data id, passed on"),
    TkStructElement{},
};
// The worker thread reads the script name from the instance later, not from the request.
const TkStructElement commandVoiceLua[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText,
    kitText(&VoiceCommand::scriptFile, "scriptFile", TK_MANDATORY, "the Lua script run for the job"),
    kCalledParty, kCallingParty, kRedirectingParty, kDebugSession, kDebugRtp, kDebugChannel, kDebugModem,
    TkStructElement{},
};
const TkStructElement commandVoiceUserAbort[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText, TkStructElement{},
};
// What every command carries: the first decoding of a request, before its own table.
const TkStructElement command[] = {
    kCmdId, kChannelName, kJobId, kCommandIndex, kCommandText, TkStructElement{},
};

// By command index.
const TkStructElement *const kCommandTables[VOICE_CMD_COUNT] = {
    commandVoiceStream,           commandvoiceStreamSendFile, commandvoiceStreamReceiveFile,
    commandvoiceStreamSendDtmf,   commandVoiceConnectToQuorvant, commandVoiceLua,
    commandVoiceUserAbort,
};

// Describes the one VoiceStatus record of a job for kitSendStatus. The identity and start time are
// copied into the record, so they outlive the request they came from, while the status and error
// texts are held as pointers.
const TkStructElement status[] = {
    kitTextPtr(&VoiceStatus::status, "status", TK_MANDATORY, "what happened (see the list below)"),
    kitTextPtr(&VoiceStatus::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&VoiceStatus::channelName, "channelName", TK_MANDATORY, "the job's channel"),
    kitText(&VoiceStatus::startTime, "startTime", TK_MANDATORY, KIT_DOC_START_TIME),
    kitInt(&VoiceStatus::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&VoiceStatus::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    kitText(&VoiceStatus::cmdId, "cmdId", TK_MANDATORY, KIT_DOC_STATUS_CMD_ID),
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"VOICE voiceStream command", commandVoiceStream},
    {"VOICE voiceStreamSendFile command", commandvoiceStreamSendFile},
    {"VOICE voiceStreamReceiveFile command", commandvoiceStreamReceiveFile},
    {"VOICE voiceStreamSendDtmf command", commandvoiceStreamSendDtmf},
    {"VOICE voiceConnectToQuorvant command", commandVoiceConnectToQuorvant},
    {"VOICE voiceLua command", commandVoiceLua},
    {"VOICE voiceUserAbort command", commandVoiceUserAbort},
    {"VOICE status", status},
    {nullptr, nullptr},
};

// ---- statuses and error texts ----

// Every status and error text of a job (the received digits' with the digits below).
#define VOICE_TEXTS(XX) \
    XX(kTxDtmfStart, "500 TX DTMF start") \
    XX(kTxDtmfDone, "501 TX DTMF done") \
    XX(kRxDtmf0, "502 RX DTMF0 detected") \
    XX(kRxDtmf1, "503 RX DTMF1 detected") \
    XX(kRxDtmf2, "504 RX DTMF2 detected") \
    XX(kRxDtmf3, "505 RX DTMF3 detected") \
    XX(kRxDtmf4, "506 RX DTMF4 detected") \
    XX(kRxDtmf5, "507 RX DTMF5 detected") \
    XX(kRxDtmf6, "508 RX DTMF6 detected") \
    XX(kRxDtmf7, "509 RX DTMF7 detected") \
    XX(kRxDtmf8, "510 RX DTMF8 detected") \
    XX(kRxDtmf9, "511 RX DTMF9 detected") \
    XX(kRxDtmfA, "512 RX DTMFA detected") \
    XX(kRxDtmfB, "513 RX DTMFB detected") \
    XX(kRxDtmfC, "514 RX DTMFC detected") \
    XX(kRxDtmfD, "515 RX DTMFD detected") \
    XX(kRxDtmfStar, "518 RX DTMFSTAR detected") \
    XX(kRxDtmfHash, "519 RX DTMFHASHMARK detected") \
    XX(kSilence, "520 RX SILENCE detected") \
    XX(kEnergy, "521 RX ENERGY detected") \
    XX(kVoiceStart, "600 VOICE start") \
    XX(kVoiceFinish, "601 VOICE finish") \
    XX(kVoiceStop, "602 VOICE stop") \
    XX(kVoiceError, "603 VOICE error") \
    XX(kInternalError, "604 VOICE INTERNAL ERROR") \
    XX(kStreamStart, "605 STREAM start") \
    XX(kStreamStop, "606 STREAM stop") \
    XX(kTxFileStart, "607 TX FILE start") \
    XX(kTxFileDone, "608 TX FILE done") \
    XX(kRxFileStart, "609 RX FILE start") \
    XX(kRxFileDone, "610 RX FILE done") \
    XX(kErrNoWorker, "402 Cannot create worker Thread") \
    XX(kErrCannotOpen, "403 Cannot open file") \
    XX(kErrCannotRead, "405 Cannot read file") \
    XX(kErrParse, "409 Command parsing error")

// The list is expanded twice: here into the constants the code uses, and in kTexts into an array
// of the same texts. A new text is added in the macro and so reaches both.
VOICE_TEXTS(TK_TEXT_CONSTANT)

const TkStatusRow kStatusRows[] = {
    {.statuses = {kVoiceStart}, .when = "gateway mode started, ID request sent"},
    {.statuses = {kVoiceFinish}, .when = "the gateway hung up (HT_ONHOOK)"},
    {.statuses = {kVoiceStop},
     .when = "gateway job ended by \"voiceUserAbort\" (after HT_ONHOOK_ACK while connected); the job ends"},
    {.statuses = {kVoiceError},
     .when = "the gateway address is no numeric address and port, or the socket failed; the job ends"},
    {.statuses = {kInternalError}, .errorTexts = {kErrParse}, .when = "a request that does not decode; the job ends"},
    {.statuses = {kInternalError},
     .errorTexts = {KIT_ERR_NO_CHANNEL},
     .when = "no channel of that name, or the channel serves or served another job; the job ends"},
    {.statuses = {kInternalError}, .errorTexts = {kErrNoWorker}, .when = "\"voiceLua\" could not be queued"},
    {.statuses = {kStreamStart}, .when = "stream mode started"},
    {.statuses = {kStreamStop}, .when = "\"voiceUserAbort\" (after a recording is closed); the job ends"},
    {.statuses = {kTxFileStart, kTxFileDone}, .when = "the file is queued / has been played"},
    {.statuses = {kTxFileDone},
     .errorTexts = {kErrCannotOpen, kErrCannotRead},
     .when = "the file to send cannot be opened or read; the job ends"},
    {.statuses = {kRxFileStart}, .when = "recording started"},
    {.statuses = {kRxFileDone},
     .errorTexts = {kErrCannotOpen, ""},
     .when = "the recording cannot be opened (\"\": the open could not even be issued); the job ends"},
    {.statuses = {kTxDtmfStart, kTxDtmfDone}, .when = "the digit is queued / has been sent"},
    {.statuses = {kRxDtmf0, kRxDtmf1, kRxDtmf2, kRxDtmf3, kRxDtmf4, kRxDtmf5, kRxDtmf6, kRxDtmf7, kRxDtmf8, kRxDtmf9,
                  kRxDtmfA, kRxDtmfB, kRxDtmfC, kRxDtmfD, kRxDtmfStar, kRxDtmfHash},
     .when = "a digit was received: twice in stream mode (see above); once in gateway mode, where it also goes to "
             "the gateway as HT_DTMF"},
    {.statuses = {kEnergy, kSilence}, .when = "energy starts / ends on the line: twice in stream mode (see above)"},
    {},
};

// KIT_ERR_NO_CHANNEL is not part of the macro and is appended by hand; the null pointer ends the
// array.
const char *const kTexts[] = {VOICE_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

// Descriptive text that the state machine does not read, so a change to a status, an offset or a
// datagram in the code must be carried over here by hand.
const TkLayerNotes kNotes = {
    .intro = R"doc(One job on a "g.711-" channel, in stream mode ("voiceStream" and the commands after it) or gateway
mode ("voiceConnectToQuorvant"). A first command other than "voiceStream", "voiceConnectToQuorvant",
"voiceLua" or "voiceUserAbort", and "voiceLua" itself, end the job without a status. Every command
of a job carries its "channelName" and "jobId".

In stream mode every report of the line (energy, silence, a received digit) comes twice in a row,
once from the job's state machine and once from the receive path; the second says nothing new.

In gateway mode the job exchanges UDP datagrams with the voice gateway at "address" and "port"
from a socket of its own (any local port, the gateway's address family). Only datagrams from
exactly that address and port are read; any other is dropped. Every datagram begins with a
4-byte header: a sequence number (0 to 255, then 0 again), the command byte, the id (255 until
the gateway's HT_ID_ACK gives one, or "dataId" when set) and 0. Command bytes: 0 HT_DATA,
1 HT_DTMF, 2 HT_OFFHOOK, 3 HT_ONHOOK, 4 HT_DATA_REQ, 6 HT_DROP_DATA, 7 HT_ID_REQ, 8 HT_ID_ACK,
14 HT_ID_OK, 15 HT_ONHOOK_ACK, 16 HT_ONHOOK_OK.

- HT_ID_REQ and HT_ID_OK (job to gateway) are 520 bytes: byte 6 'Y', then NUL-terminated texts
  at these offsets (size): called number 8 (64), calling number 72 (64), redirecting number
  136 (64), "gateway" 200 (64), "datagateway" 264 (64), "project" 328 (64), "language" 392 (32),
  "pin" 424 (32) and the channel's name 456 (64). HT_ID_OK carries "clientgw0" as both gateways
  and leaves project, language and pin empty.
- HT_ID_ACK (gateway to job) must have at least 7 bytes: byte 3 is the id of the job's later
  datagrams (above 239 taken as 255); byte 6 'Y' asks for HT_ID_OK. The job then sends
  HT_OFFHOOK and starts the audio.
- Control datagrams are 5 bytes, the header and one byte: HT_OFFHOOK 'N', HT_ONHOOK 'Y',
  HT_ONHOOK_OK 'Y', HT_DTMF the digit's character, HT_DATA_REQ 0.
- HT_DATA is the header and A-law audio: the job sends every block it receives from the line,
  and plays what the gateway sends, collected into 800-byte blocks; HT_DATA_REQ asks the gateway
  for more.
- The gateway ends the call with HT_ONHOOK ("601 VOICE finish"); "voiceUserAbort" sends
  HT_ONHOOK, and the gateway's HT_ONHOOK_ACK is answered with HT_ONHOOK_OK ("602 VOICE stop").
  Datagrams shorter than the header, and other commands, are dropped.
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"line","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"line","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"voiceStream","jobId":"v1","channelName":"line","cmdId":"a"}
< {"status":"605 STREAM start","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"a","processId":"P1"}
> {"command":"voiceStreamSendDtmf","jobId":"v1","channelName":"line","dtmf":"5","cmdId":"b"}
< {"status":"500 TX DTMF start","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"521 RX ENERGY detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"521 RX ENERGY detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"507 RX DTMF5 detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"507 RX DTMF5 detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"501 TX DTMF done","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"520 RX SILENCE detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
< {"status":"520 RX SILENCE detected","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"b","processId":"P1"}
> {"command":"voiceUserAbort","jobId":"v1","channelName":"line","cmdId":"c"}
< {"status":"606 STREAM stop","errorText":"","channelName":"line","startTime":"2026-12-15T19:31:37.970566Z","duration":0,"jobId":"v1","cmdId":"c","processId":"P1"}
> {"command":"voiceStream","jobId":"v2","channelName":"nosuch"}
< {"status":"604 VOICE INTERNAL ERROR","errorText":"400 Cannot create channel","channelName":"nosuch","startTime":"","duration":0,"jobId":"v2","cmdId":"","processId":"P1"}
)doc",
    .texts = kTexts,
};

// ---- names for the logs ----

const char *const stateStrings[] = {"STATE_IDLE", "STATE_STREAM", "STATE_VOICE", "STATE_CLEANUP"};
// voiceEventName indexes this directly, without nameAt, because it has already tested the event
// against VOICE_CMD_COUNT.
const char *const commandEventStrings[VOICE_CMD_COUNT] = {
    "voiceStream", "voiceStreamSendFile", "voiceStreamReceiveFile", "voiceStreamSendDtmf",
    "voiceConnectToQuorvant", "voiceLua", "voiceUserAbort"};
// Indexed by the event number minus TK_EVENT_TX_BASE; a number past the end gets an empty name
// from nameAt.
const char *const txEventStrings[] = {"TX_UNDERRUN", "DTMF"};
// The entries from dtmf0 to dtmfD stand in the order of the event numbers 401 to 416 in kDigits.
// cng and ced hold the places of 417 and 418, which kDigits lacks, so that energy and silence line
// up with 419 and 420.
const char *const digitEventStrings[] = {"fileError", "dtmf0",   "dtmf1", "dtmf2", "dtmf3",   "dtmf4",    "dtmf5",
                                         "dtmf6",     "dtmf7",   "dtmf8", "dtmf9", "dtmfStar", "dtmfHashmark",
                                         "dtmfA",     "dtmfB",   "dtmfC", "dtmfD", "cng",     "ced",
                                         "energy",    "silence"};
// Indexed by the command byte of a gateway datagram, so commands without a case in the state
// machine keep their places too: HT_ID_ACK is byte 8 and entry 8, HT_ONHOOK_OK byte 16 and entry
// 16.
const char *const voiceEventStrings[HT_COMMAND_COUNT] = {
    "HT_DATA",      "HT_DTMF",           "HT_OFFHOOK",         "HT_ONHOOK",   "HT_DATA_REQ",   "HT_ALIVE",
    "HT_DROP_DATA", "HT_ID_REQ",         "HT_ID_ACK",          "HT_REROUTE",  "HT_INTERCONNECT",
    "HT_STOP_SEND_DATA", "HT_START_SEND_DATA", "HT_BCHANNEL", "HT_ID_OK",    "HT_ONHOOK_ACK", "HT_ONHOOK_OK"};

// Looks up a log name by an index that need not be in range. The sign is tested before the cast,
// since a negative int turned into size_t would be huge; a miss gives an empty text, which the log
// formats can print.
template <size_t N>
const char *nameAt(const char *const (&names)[N], int index) {
    return index >= 0 && static_cast<size_t>(index) < N ? names[index] : "";
}

// ---- received digits ----

struct DigitEntry {
    // The byte as it comes in a TKRS_DTMF block. Besides the digits, V reports energy and O
    // reports silence.
    char character;
    // Given to sessionStateMachine. The numbers follow digitEventStrings, so star (411) comes
    // before hash (412) and the letters start at 413.
    int event;
    const char *status;
};

// Searched in this order; a character that is not here is ignored.
const DigitEntry kDigits[] = {
    {'0', 401, kRxDtmf0},    {'1', 402, kRxDtmf1},     {'2', 403, kRxDtmf2}, {'3', 404, kRxDtmf3},
    {'4', 405, kRxDtmf4},    {'5', 406, kRxDtmf5},     {'6', 407, kRxDtmf6}, {'7', 408, kRxDtmf7},
    {'8', 409, kRxDtmf8},    {'9', 410, kRxDtmf9},     {'#', 412, kRxDtmfHash}, {'*', 411, kRxDtmfStar},
    {'A', 413, kRxDtmfA},    {'B', 414, kRxDtmfB},     {'C', 415, kRxDtmfC}, {'D', 416, kRxDtmfD},
    {'V', 419, kEnergy},     {'O', 420, kSilence},
};

// Turns an event back into its row for the state handlers; an event without a row, such as cng or
// ced, gives null.
const DigitEntry *digitByEvent(int event) {
    for (const DigitEntry &d : kDigits)
        if (d.event == event) return &d;
    return nullptr;
}

// The table's char is cast to the type of the received byte, so that the comparison does not
// depend on whether char is signed.
const DigitEntry *digitByCharacter(uint8_t c) {
    for (const DigitEntry &d : kDigits)
        if (static_cast<uint8_t>(d.character) == c) return &d;
    return nullptr;
}

// ---- helpers ----

void logDecodedCommand(VoiceInstance *v) {
    const VoiceCommand &c = v->commandParsed;
    tkLog(v->channel, TK_LOG_LAYER, 3,
          "voice:%s JSON received struct\n command=%d (%s)\n channelName=%s\n jobId=%s\n cmdId=%s\n address=%s\n"
          " port=%d\n sendFile=%s\n receiveFile=%s\n scriptFile=%s\n dtmf=%s\n dataId=%s",
          v->jobIdText, c.command, c.commandText, c.channelName, c.jobId, c.cmdId, c.address, c.port, c.sendFile,
          c.receiveFile, c.scriptFile, c.dtmf, c.dataId);
}

// 0, or the decoding result of the first table that failed: the members common to every command
// pick the command's own table, which decodes the whole request strictly.
int updateCmdStructFromJson(VoiceInstance *v, const cJSON *request) {
    // cJSON_Print allocates the text and returns null when it cannot; the request is then decoded
    // without this log line.
    if (char *printed = cJSON_Print(request)) {
        tkLog(v->channel, TK_LOG_LAYER, 2, "voice:%s JSON received\n%s", v->jobIdText, printed);
        _cJSON_free(printed, __func__, __LINE__);
    }
    // The command is not known before this decoding, so it goes into a scratch struct. A request
    // that fails here leaves commandParsed as it was, with the sendFile and dtmf marks that
    // onStream still needs.
    VoiceCommand scratch{};
    int rc = tkJsonToStruct(&scratch, command, request, 0, tkLog, v->channel);
    if (rc != TK_JSON_OK) return rc;
    // Keeps the index below within kCommandTables.
    if (scratch.command < 0 || scratch.command >= VOICE_CMD_COUNT) return TK_JSON_ILLEGAL_VALUE;
    rc = tkJsonToStruct(&v->commandParsed, kCommandTables[scratch.command], request, 1, tkLog, v->channel);
    if (rc == TK_JSON_OK) logDecodedCommand(v);
    return rc;
}

// Runs for each decoded command, so later statuses carry the newest cmdId, even those for reports
// of the line: in the example of kNotes the energy heard after the DTMF command is reported with
// cmdId b.
void copyIdentity(VoiceStatus *s, const VoiceCommand &c) {
    strncpy4(s->channelName, sizeof s->channelName, c.channelName, 0);
    strncpy4(s->jobId, sizeof s->jobId, c.jobId, 0);
    strncpy4(s->cmdId, sizeof s->cmdId, c.cmdId, 0);
}

void setLogLevelsFromCommand(VoiceInstance *v) {
    const VoiceCommand &c = v->commandParsed;
    if (kitTakeLogLevels(v->logLevels, c.debugRTP, c.debugModem, c.debugChannel, c.debugSession) == 0) return;
    // Until its start the job does not hold the channel, which may serve another job; the start
    // sets the levels.
    if (v->channel != nullptr && v->state != STATE_IDLE) tkSetLogLevels(v->channel, v->logLevels);
}

// Binds the channel and starts the line reports: 0, or -1 (reported) when the channel serves or
// served another job, which keeps it as it is.
int startSession(VoiceInstance *v) {
    // Until this call the channel was only looked up by name, not held. The log levels go along
    // with the instance, so setLogLevelsFromCommand must have run before.
    if (kitBindChannel(v->channel, &voiceInterface, v, v->logLevels, "IVR") != 0) {
        tkLog(nullptr, TK_LOG_LAYER, 1, "Channel '%s' is in use", v->commandParsed.channelName);
        voiceSendStatus(v, kInternalError, KIT_ERR_NO_CHANNEL);
        // Dropped after the status has gone out, so that voiceEndJob, which follows the return to
        // STATE_IDLE, does not end a session on a channel this job never got.
        v->channel = nullptr;
        return -1;
    }
    // Statuses carry a start time from here on; one sent earlier, such as for an unknown channel,
    // has an empty startTime.
    kitClockStart(&v->clock, v->statusRecord.startTime, sizeof v->statusRecord.startTime);
    // The reports this mode turns on come in as TKRS_DTMF blocks in sessionRxMdmEvent.
    tkSetRxMode(v->channel, TKM_DTMF, 0);
    return 0;
}

// Queues a block of one byte whose mode, TKM_DTMF, marks it as a digit and not as audio. The block
// belongs to the queue afterwards. That the digit has gone out is learned later, from the underrun
// event in onStream.
void generateDtmf(VoiceInstance *v) {
    TkDataBuffer *b = tkDataBufferAlloc(10);
    if (b == nullptr) {
        tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Error out of memory", v->jobIdText);
        return;
    }
    tkDataBufferGetWrAddress(b, nullptr)[0] = static_cast<uint8_t>(v->commandParsed.dtmf[0]);
    tkDataBufferAddBufferFill(b, 1);
    tkDataBufferSetMode(b, TKM_DTMF);
    tkDataBufferSetFlags(b, 0);
    tkEnqueueTxData(v->channel, b);
}

// ---- file callbacks ----

void fileToChannelErrorCallback(int code, void *userData) {
    auto *v = static_cast<VoiceInstance *>(userData);
    v->sendFileHandle = nullptr;  // the helper closes the record itself
    // The job has already ended, so there is no status to send and nothing left to end.
    if (v->channel == nullptr) return;
    // The file cannot be played: the job ends with the reason instead of playing nothing.
    v->commandParsed.sendFile[0] = '\0';
    // A file whose stat fails cannot be reached, so that counts as an open error; the other codes
    // become kErrCannotRead.
    const bool opening = code == UVHELPER_ERR_OPEN || code == UVHELPER_ERR_STAT || code == UVHELPER_ERR_STAT_CALL;
    voiceSendStatus(v, kTxFileDone, opening ? kErrCannotOpen : kErrCannotRead);
    // Comes after the status, because it clears the channel. It may run inside
    // uvHelperFileToChannel, when a request is refused at once; onStream then sees the cleared
    // channel and returns STATE_IDLE without a second status.
    voiceEndJob(v);
}

// The helper frees the record right after this call, so the handle must go now; sessionFree would
// otherwise close a freed record.
void fileToChannelCloseCallback(void *userData) { static_cast<VoiceInstance *>(userData)->sendFileHandle = nullptr; }

void receiveFileOpenCallback(void *userData) {
    auto *v = static_cast<VoiceInstance *>(userData);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s file opened '%s'", v->jobIdText, v->commandParsed.receiveFile);
    // Blocks received before this point are not recorded, since sessionRxMdmEvent writes in this
    // state only.
    v->receiveFileState = VOICE_RX_FILE_OPEN;
}

// Frees the line's block once its write is over. The user data is left unused because the helper
// passes null after sessionFree has detached the file.
void receiveFileWriteCallback(uint8_t *, void *, void *block) { tkDataBufferFree(static_cast<TkDataBuffer *>(block)); }

void receiveFileCloseCallback(void *userData) {
    auto *v = static_cast<VoiceInstance *>(userData);
    v->receiveFileHandle = nullptr;
    // The old value tells whether an abort asked for this close. The field is reset before the
    // state machine runs again, since abortSession would otherwise still find
    // VOICE_RX_FILE_CLOSING and go on waiting.
    const int32_t was = v->receiveFileState;
    v->receiveFileState = VOICE_RX_FILE_NONE;
    // An abort waited for the recording to be complete on disk; it goes on now.
    if (was == VOICE_RX_FILE_CLOSING && v->channel != nullptr) sessionStateMachine(v, VOICE_CMD_USER_ABORT);
}

// Acts on a failed open and a failed close. A failed write is logged by the helper and the
// recording goes on; running out of memory while the record is made shows as the null handle in
// openReceiveFile.
void receiveFileErrorCallback(int code, void *userData) {
    auto *v = static_cast<VoiceInstance *>(userData);
    if (code == UVHELPER_ERR_OPEN) {
        // The helper has freed the record: the recording never started.
        v->receiveFileHandle = nullptr;
        v->receiveFileState = VOICE_RX_FILE_NONE;
        // The job ended while the open was in flight, so its failure is not reported.
        if (v->channel == nullptr) return;
        voiceSendStatus(v, kRxFileDone, kErrCannotOpen);
        voiceEndJob(v);
    } else if (code == UVHELPER_ERR_CLOSE) {
        // The record is gone as after a close; an abort waiting for it must not wait forever.
        receiveFileCloseCallback(userData);
    }
}

// 0 when the open was issued.
int openReceiveFile(VoiceInstance *v) {
    // O_TRUNC empties an existing file, so a recording replaces an earlier one of that name. The
    // read and event callbacks are null: the recording is only written, and its progress is
    // followed through the open, write and close callbacks.
    v->receiveFileHandle = uvHelperFileOpen(v->commandParsed.receiveFile, O_WRONLY | O_CREAT | O_TRUNC, v->jobIdText,
                                            v, receiveFileOpenCallback, nullptr, receiveFileWriteCallback, nullptr,
                                            0, receiveFileErrorCallback, receiveFileCloseCallback, v->channel);
    return v->receiveFileHandle != nullptr ? 0 : -1;
}

// ---- the "voiceLua" worker job ----

int luaNewInstance(const char *, const char *, TkChannel *) { return 0; }

// The work reads only what the loop thread no longer changes once the job is queued.
void luaThreadWorkFn(TkJob *, void *user) {
    auto *v = static_cast<VoiceInstance *>(user);
    // Uses workChannel and not channel, because voiceEndJob sets channel to null on the loop
    // thread while this may still be running.
    luaNewInstance(v->commandParsed.scriptFile, v->jobIdText, v->workChannel);
}

void luaThreadAfterWorkFn(TkJob *, void *user, int) { static_cast<VoiceInstance *>(user)->workerBusy = 0; }

// The job frees the instance once no work of it runs any more.
void luaThreadRelease(void *user) { my_free(user, __func__, __LINE__); }

// 0 when the job is queued.
int queueLuaJob(VoiceInstance *v) {
    // The job is created once and kept. It receives luaThreadRelease together with the instance,
    // so from now on the job frees the instance and sessionFree must not.
    if (v->workJob == nullptr)
        v->workJob = tkJobCreate(nullptr, luaThreadWorkFn, luaThreadAfterWorkFn, luaThreadRelease, v);
    if (v->workJob == nullptr) return -1;
    // Set before the job starts, as the worker may read it at once.
    v->workChannel = v->channel;
    return tkJobStart(v->workJob) == TK_JOB_OK ? 0 : -1;
}

// ---- the state machine ----

// The next state after an abort: the recording is closed first, then the job ends.
uint32_t abortSession(VoiceInstance *v, const char *statusText) {
    tkLog(v->channel, TK_LOG_LAYER, 2, "voice:%s Command User abort", v->jobIdText);
    // An open recording is closed and waited for. One whose open is still in flight does not hold
    // up the end of the job; sessionFree closes its record.
    if (v->receiveFileHandle != nullptr && v->receiveFileState == VOICE_RX_FILE_OPEN) {
        // Stops sessionRxMdmEvent from adding blocks and makes receiveFileCloseCallback send the
        // abort again. The close below is not detached, because that callback must arrive.
        v->receiveFileState = VOICE_RX_FILE_CLOSING;
        uvHelperFileClose(v->receiveFileHandle, 0);
        return STATE_CLEANUP;
    }
    // A repeated abort while the file is closing changes nothing and sends no status.
    if (v->receiveFileState == VOICE_RX_FILE_CLOSING) return STATE_CLEANUP;
    voiceSendStatus(v, statusText, "");
    return STATE_IDLE;
}

void unhandled(VoiceInstance *v, int event) {
    tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s Unhandled event: '%s' in state '%s'", v->jobIdText,
          voiceEventName(event), nameAt(stateStrings, static_cast<int>(v->state)));
}

// Handles the command that starts a job. A return of STATE_IDLE makes sessionStateMachine end the
// job, so a first command without a case here, such as voiceStreamSendDtmf, is logged and ends it
// without a status.
uint32_t onIdle(VoiceInstance *v, int event) {
    switch (event) {
    case VOICE_CMD_STREAM:
        if (startSession(v) != 0) return STATE_IDLE;
        voiceSendStatus(v, kStreamStart, "");
        return STATE_STREAM;
    case VOICE_CMD_CONNECT:
        // Bound first: the init empties the channel's transmit queue.
        if (startSession(v) != 0) return STATE_IDLE;
        voiceInit(v);
        if (openUdpConnection(v) != 0) {
            // The channel is bound by now; the return to STATE_IDLE releases it through
            // voiceEndJob.
            voiceSendStatus(v, kVoiceError, "");
            return STATE_IDLE;
        }
        // Opens the handshake. Audio from the line is not sent until the gateway's HT_ID_ACK sets
        // connected in onVoice.
        sendIdReq(v);
        voiceSendStatus(v, kVoiceStart, "");
        return STATE_VOICE;
    case VOICE_CMD_LUA:
        // The channel is found but not bound for this command, and success sends no status.
        // STATE_IDLE ends the job while the worker may still run; the instance then lives until
        // the worker's job releases it.
        if (queueLuaJob(v) != 0) {
            voiceSendStatus(v, kInternalError, kErrNoWorker);
            tkLog(v->channel, TK_LOG_LAYER, 0, "voice:could not start worker thread");
        } else {
            v->workerBusy = 1;
        }
        return STATE_IDLE;
    case VOICE_CMD_USER_ABORT:
        return abortSession(v, kStreamStop);
    // A hang-up from the gateway is accepted here without the log line for unhandled events.
    case VOICE_EVENT_PACKET_BASE + HT_ONHOOK:
        return STATE_IDLE;
    default:
        unhandled(v, event);
        return STATE_IDLE;
    }
}

// Shared by stream and gateway mode, which pass the state they want to stay in. The start status
// goes out when the open has been issued, so a failed open can still follow it with kRxFileDone
// and kErrCannotOpen.
uint32_t onReceiveFileCommand(VoiceInstance *v, uint32_t state) {
    if (openReceiveFile(v) != 0) {
        voiceSendStatus(v, kRxFileDone, "");
        return STATE_IDLE;
    }
    voiceSendStatus(v, kRxFileStart, "");
    return state;
}

uint32_t onStream(VoiceInstance *v, int event) {
    VoiceCommand &c = v->commandParsed;
    switch (event) {
    case VOICE_CMD_SEND_FILE:
        // Both callbacks clear sendFileHandle, so that sessionFree closes a record only while the
        // helper still has it.
        v->sendFileHandle = uvHelperFileToChannel(c.sendFile, v->jobIdText, v, nullptr, 0, fileToChannelErrorCallback,
                                                  fileToChannelCloseCallback, v->channel);
        if (v->sendFileHandle == nullptr) {
            // The error callback may already have reported and ended the job.
            if (v->channel == nullptr) return STATE_IDLE;
            voiceSendStatus(v, kTxFileDone, "");
            return STATE_IDLE;
        }
        // The transfer has just begun with its stat. The block reaches the transmit queue later,
        // and kTxFileDone waits for an underrun.
        voiceSendStatus(v, kTxFileStart, "");
        return STATE_STREAM;
    case VOICE_CMD_RECEIVE_FILE:
        return onReceiveFileCommand(v, STATE_STREAM);
    case VOICE_CMD_SEND_DTMF:
        // Sent before the digit is queued, so that it precedes the reports the digit itself may
        // cause on a looped line.
        voiceSendStatus(v, kTxDtmfStart, "");
        generateDtmf(v);
        return STATE_STREAM;
    case VOICE_CMD_USER_ABORT:
        return abortSession(v, kStreamStop);
    case VOICE_EVENT_TX_UNDERRUN:
        // One underrun finishes one item, the file before the digit: if both are set, the first
        // underrun reports TX FILE done and clears sendFile, and the next reports TX DTMF done.
        // With neither set the event has no effect.
        if (c.sendFile[0] != '\0') {
            voiceSendStatus(v, kTxFileDone, "");
            c.sendFile[0] = '\0';
        } else if (c.dtmf[0] != '\0') {
            voiceSendStatus(v, kTxDtmfDone, "");
            c.dtmf[0] = '\0';
        }
        return STATE_STREAM;
    default:
        // Received digits, energy and silence. sessionRxMdmEvent sends the same status once more
        // after this returns, which makes the documented pair.
        if (const DigitEntry *d = digitByEvent(event)) {
            voiceSendStatus(v, d->status, "");
            return STATE_STREAM;
        }
        unhandled(v, event);
        return STATE_STREAM;
    }
}

uint32_t onVoice(VoiceInstance *v, int event) {
    switch (event) {
    case VOICE_CMD_RECEIVE_FILE:
        return onReceiveFileCommand(v, STATE_VOICE);
    case VOICE_CMD_USER_ABORT:
        // While connected the gateway is told first, and the job stays in STATE_VOICE until
        // HT_ONHOOK_ACK arrives. When not connected, as before HT_ID_ACK or after the gateway's
        // own hang-up, the job ends at once unless a recording has to close first.
        if (v->connected == 1) {
            sendOnhookReq(v);
            return STATE_VOICE;
        }
        return abortSession(v, kVoiceStop);
    case VOICE_EVENT_TX_UNDERRUN:
        // More audio is asked for only over a connection; without one the event has no effect.
        if (v->connected > 0) {
            tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s TKTE_TX_UNDERRUN", v->jobIdText);
            sendDataReq(v);
        }
        return STATE_VOICE;
    case VOICE_EVENT_TX_PULL:
        if (v->connected > 0) {
            tkLog(v->channel, TK_LOG_LAYER, 0, "voice:%s TKTE_TX_PULL", v->jobIdText);
            voiceEnqueue(v);
            sendDataReq(v);
        }
        return STATE_VOICE;
    case VOICE_EVENT_PACKET_BASE + HT_ONHOOK:
        // The job outlives the call: it keeps the channel, and with connected at 0 a later
        // voiceUserAbort ends it without asking the gateway.
        v->connected = 0;
        voiceEnqueueIdle(v);
        voiceSendStatus(v, kVoiceFinish, "");
        return STATE_VOICE;
    case VOICE_EVENT_PACKET_BASE + HT_DROP_DATA:
        return STATE_VOICE;
    case VOICE_EVENT_PACKET_BASE + HT_ID_ACK:
        // A shorter acknowledgement is ignored, because bytes 3 and 6 are read below; the job then
        // stays unconnected.
        if (v->packet != nullptr && v->packetLength >= HT_ID_ACK_MIN) {
            // 239 is the highest id kept: 17 stays 17, while 240 becomes 255, the value
            // sessionAlloc sets before the gateway has given an id.
            v->htId = v->packet[3] > 239 ? 255 : v->packet[3];
            if (v->packet[6] == 'Y') sendIdOk(v);
            // Goes out before connected is set. That flag lets sessionRxMdmEvent send audio, so no
            // audio is sent ahead of the off-hook.
            sendOffhookReq(v);
            v->connected = 1;
            voiceFlush(v);
        }
        return STATE_VOICE;
    case VOICE_EVENT_PACKET_BASE + HT_ONHOOK_ACK:
        // The gateway confirms the hang-up an abort asked for. With connected at 0 no more audio
        // is sent, and the answer goes out before abortSession, which may lead straight to the end
        // of the job.
        v->connected = 0;
        sendOnhookOk(v);
        voiceEnqueueIdle(v);
        return abortSession(v, kVoiceStop);
    default:
        // Relies on kDigits having a row for each event of this range, since the result is used
        // without a null test. Energy and silence go to the log as unhandled here; their status
        // comes from sessionRxMdmEvent.
        if (event >= VOICE_EVENT_DTMF0 && event <= VOICE_EVENT_DTMF_D) {
            sendDtmf(v, digitByEvent(event)->character);
            return STATE_VOICE;
        }
        unhandled(v, event);
        return STATE_VOICE;
    }
}

// Waits for a recording to close. The abort sent by receiveFileCloseCallback finds the file state
// reset and gets through to the status and STATE_IDLE; a user's abort before that finds it still
// closing and stays here.
uint32_t onCleanup(VoiceInstance *v, int event) {
    if (event == VOICE_CMD_USER_ABORT) return abortSession(v, kStreamStop);
    unhandled(v, event);
    return STATE_CLEANUP;
}

// ---- the layer's operations ----

void *sessionAlloc() {
    // The zeroed memory gives null handles, no connection and state 0, which stateStrings names
    // STATE_IDLE.
    auto *v = static_cast<VoiceInstance *>(my_calloc(1, sizeof(VoiceInstance), __func__, __LINE__));
    if (v == nullptr) {
        tkLog(nullptr, TK_LOG_LAYER, 0, "voice: Error out of memory");
        return nullptr;
    }
    v->htId = 255;  // setDefaults
    return v;
}

void sessionFree(void *instance) {
    auto *v = static_cast<VoiceInstance *>(instance);
    if (v == nullptr) return;
    voiceFreeBlocks(v);
    // Detached, because the records may live until their requests complete, longer than this
    // instance. Blocks of writes in flight still come back through receiveFileWriteCallback. The
    // helper accepts null handles, so no test is needed.
    uvHelperFileClose(v->sendFileHandle, 1);
    uvHelperFileClose(v->receiveFileHandle, 1);
    v->sendFileHandle = nullptr;
    v->receiveFileHandle = nullptr;
    closeUdpConnection(v);
    v->channel = nullptr;
    // A "voiceLua" job may still run with the instance: the job frees it when its work is over.
    if (TkJob *job = v->workJob) {
        // Returns without my_free: luaThreadRelease frees the instance, and a free here as well
        // would take it from under the worker or free it twice.
        tkJobDestroy(job);
        return;
    }
    my_free(v, __func__, __LINE__);
}

int sessionCmd(void *instance, cJSON *request) {
    auto *v = static_cast<VoiceInstance *>(instance);
    if (updateCmdStructFromJson(v, request) != TK_JSON_OK) {
        // Answer for the job the request names, so the signalling side can tell which failed.
        VoiceStatus &s = v->statusRecord;
        // Copied straight from the JSON, as the parsed struct cannot be relied on after a failed
        // decoding.
        tkRequestCopyText(request, "jobId", s.jobId, sizeof s.jobId);
        tkRequestCopyText(request, "channelName", s.channelName, sizeof s.channelName);
        tkRequestCopyText(request, "cmdId", s.cmdId, sizeof s.cmdId);
        voiceSendStatus(v, kInternalError, kErrParse);
        return TK_LAYER_FINISHED;
    }
    // Ahead of the channel lookup, so that the status for an unknown channel names the job and the
    // channel asked for.
    copyIdentity(&v->statusRecord, v->commandParsed);  // updateStatusStructFromCmd
    // Holds for the job's first command; afterwards the channel is kept until the job ends.
    if (v->channel == nullptr) {
        v->channel = kitFindChannel(v->commandParsed.channelName, 1, KIT_CHANNEL_ANY);
        if (v->channel == nullptr) {
            voiceSendStatus(v, kInternalError, KIT_ERR_NO_CHANNEL);
            return TK_LAYER_FINISHED;
        }
    }
    // Before the state machine, because startSession passes these levels on when it binds the
    // channel.
    setLogLevelsFromCommand(v);
    return sessionStateMachine(v, v->commandParsed.command);
}

int sessionTxMdmEvent(void *instance, TkChannel *, int event) {
    auto *v = static_cast<VoiceInstance *>(instance);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s TxMdmEvent UNDERRUN", v->jobIdText);
    // Shifted by TK_EVENT_TX_BASE to keep transmit events apart from the command numbers, which
    // start at 0.
    return sessionStateMachine(v, TK_EVENT_TX_BASE + static_cast<int>(event));
}

// Owns the block it is given and frees it at the end unless the recording has taken it. Audio and
// digits return TK_LAYER_KEEP; other events return what the state machine decides.
int sessionRxMdmEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *block) {
    auto *v = static_cast<VoiceInstance *>(instance);
    int fill = 0;
    uint8_t *data = tkDataBufferGetRdAddress(block, &fill);
    const int signal = tkRxEventSignal(event);
    int result = TK_LAYER_KEEP;
    // The event number is compared in the low 32 bits alone; the signal comes from the same 64-bit
    // value through tkRxEventSignal.
    if (static_cast<int>(event & 0xffffffffu) == TKRE_DATA) {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s TKRE_DATA: '%02X ...'", v->jobIdText, fill > 0 ? data[0] : 0);
        if (signal == TKRS_VXX) {
            // The gateway is served before the recording, because a write that is refused hands
            // the block back at once, and data would then point into freed memory.
            if (v->connected > 0) sendData(v, data, fill);
            if (v->receiveFileState == VOICE_RX_FILE_OPEN && v->receiveFileHandle != nullptr) {
                uvHelperFileWrite(v->receiveFileHandle, data, fill, block);  // the helper hands it back
                // Ownership moves with the write, even a refused one, so the pointer is cleared to
                // keep the free below from releasing the block a second time.
                block = nullptr;
            }
        } else if (signal == TKRS_DTMF) {
            // A block may carry several characters; those known to kDigits are handled one by one
            // in the order received.
            for (int i = 0; i < fill; i++) {
                const DigitEntry *d = digitByCharacter(data[i]);
                if (d == nullptr) continue;
                tkLog(v->channel, TK_LOG_LAYER, 2, "voice:%s %s detected ***************************************",
                      v->jobIdText, voiceEventName(d->event));
                // In stream mode this already sends the status and the next line sends it again.
                // In gateway mode a digit goes out as HT_DTMF here, and the status below is the
                // single one.
                sessionStateMachine(v, d->event);
                voiceSendStatus(v, d->status, "");
            }
        }
    } else {
        tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s RxMdmEvent, rxlen=%d", v->jobIdText, fill);
        result = sessionStateMachine(v, tkRxEventNumber(event));
    }
    if (block != nullptr) tkDataBufferFree(block);
    return result;
}

int sessionTimerEvent(void *instance, TkChannel *, int timerId) {
    auto *v = static_cast<VoiceInstance *>(instance);
    tkLog(v->channel, TK_LOG_LAYER, 3, "voice:%s Timout timer %s (%d)", v->jobIdText,
          voiceEventName(TK_EVENT_TIMER_BASE + timerId), timerId);
    return sessionStateMachine(v, TK_EVENT_TIMER_BASE + timerId);
}

const char *sessionGetName(void *instance) { return static_cast<VoiceInstance *>(instance)->jobIdText; }

}  // namespace

// Finds the range an event lies in and subtracts the base of that range to index its names. Packet
// events take the last range: VOICE_EVENT_PACKET_BASE + 8 is entry 8 of voiceEventStrings,
// HT_ID_ACK. An event outside the ranges gets an empty name.
const char *voiceEventName(int event) {
    if (event >= 0 && event < VOICE_CMD_COUNT) return commandEventStrings[event];
    if (event >= TK_EVENT_TX_BASE && event < TK_EVENT_RX_BASE) return nameAt(txEventStrings, event - TK_EVENT_TX_BASE);
    if (event >= TK_EVENT_RX_BASE && event < TK_EVENT_TIMER_BASE) return kitRxEventName(event - TK_EVENT_RX_BASE);
    if (event >= TK_EVENT_TIMER_BASE && event < VOICE_EVENT_FILE_ERROR)
        return nameAt(commandEventStrings, event - TK_EVENT_TIMER_BASE);
    if (event >= VOICE_EVENT_FILE_ERROR && event < VOICE_EVENT_PACKET_BASE)
        return nameAt(digitEventStrings, event - VOICE_EVENT_FILE_ERROR);
    if (event >= VOICE_EVENT_PACKET_BASE) return nameAt(voiceEventStrings, event - VOICE_EVENT_PACKET_BASE);
    return "";
}

// The handler of the current state does the work and returns the next state, which is stored only
// afterwards. A handler whose callbacks have already ended the job must therefore return
// STATE_IDLE, or its result would overwrite the state voiceEndJob has set.
int sessionStateMachine(VoiceInstance *v, int event) {
    // Taken once, from the job's first command; later commands do not change it.
    if (v->jobIdText[0] == '\0') strncpy4(v->jobIdText, sizeof v->jobIdText, v->commandParsed.jobId, 0);
    tkLog(v->channel, TK_LOG_LAYER, 1, "voice:%s ---> '%s' before handling event '%s' (%d)", v->jobIdText,
          nameAt(stateStrings, static_cast<int>(v->state)), voiceEventName(event), event);
    uint32_t next = v->state;
    switch (v->state) {
    case STATE_IDLE: next = onIdle(v, event); break;
    case STATE_STREAM: next = onStream(v, event); break;
    case STATE_VOICE: next = onVoice(v, event); break;
    case STATE_CLEANUP: next = onCleanup(v, event); break;
    default: break;
    }
    v->state = next;
    tkLog(v->channel, TK_LOG_LAYER, 1, "voice:%s <--- '%s' after handling event '%s' (%d)", v->jobIdText,
          nameAt(stateStrings, static_cast<int>(v->state)), voiceEventName(event), event);
    if (next != STATE_IDLE) return TK_LAYER_KEEP;
    // May be the second call, after a callback has ended the job itself; it then finds the channel
    // null and skips tkEndSession.
    voiceEndJob(v);
    return TK_LAYER_FINISHED;
}

// Statuses must go out before this call, as it drops the channel. The file handles, the socket and
// the memory are left to sessionFree.
void voiceEndJob(VoiceInstance *v) {
    v->state = STATE_IDLE;
    // Nothing more from the gateway is taken, and the channel is released; the engine frees the
    // instance at its next call for the channel.
    stopUdpReceive(v);
    if (v->channel != nullptr) tkEndSession(v->channel, v);
    v->channel = nullptr;
}

// The record already holds the identity from copyIdentity and the start time from startSession;
// this adds the duration, in whole seconds of the clock started there, and the two texts.
void voiceSendStatus(VoiceInstance *v, const char *statusText, const char *errorText) {
    VoiceStatus &s = v->statusRecord;
    s.duration = kitClockWholeSeconds(&v->clock);
    tkLog(v->channel, TK_LOG_LAYER, 3,
          "voice:%s JSON status struct\n statusText=%s\n errorText=%s\n cmdId=%s\n jobId=%s\n channelName=%s\n "
          "duration=%d",
          v->jobIdText, statusText, errorText, s.cmdId, s.jobId, s.channelName, s.duration);
    // Room for the longest id: in an array of N bytes the id has at most N - 1 characters, and the
    // 7 characters around it plus the NUL make N + 7.
    char prefix[sizeof v->jobIdText + 8];
    snprintf(prefix, sizeof prefix, "voice:%s ", v->jobIdText);
    (void)kitSendStatus(v->channel, &s, status, statusText, errorText, "sendStatus", prefix);
}

// The entry points of the layer, which startSession also hands to kitBindChannel. Cmd and the
// event functions answer TK_LAYER_KEEP, or TK_LAYER_FINISHED when the job is over; Free then
// releases what Alloc made. The command names repeat kCommandWords and must match it.
TkProtocolInterface voiceInterface = {
    .name = "VOICE",
    .keyName = "jobId",
    .Alloc = sessionAlloc,
    .Free = sessionFree,
    .Cmd = sessionCmd,
    .TxMdmEvent = sessionTxMdmEvent,
    .RxMdmEvent = sessionRxMdmEvent,
    .TimerEvent = sessionTimerEvent,
    .GetName = sessionGetName,
    .commands = {"voiceStream", "voiceStreamSendFile", "voiceStreamReceiveFile", "voiceStreamSendDtmf",
                 "voiceConnectToQuorvant", "voiceLua", "voiceUserAbort"},
    .tables = kTables,
    .notes = &kNotes,
};

}  // namespace tarvik
