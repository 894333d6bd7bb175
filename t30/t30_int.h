#pragma once
// Internal interface of the T.30 layer: the job record, its command and status records, and the
// functions the layer's files share (layer operations and statuses in t30.cpp, frame coding in
// t30_frames.cpp, line primitives in t30_line.cpp, the state machine in t30_sm.cpp). Nothing
// outside t30/ and its tests includes it.

#include <cstddef>
#include <cstdint>

#include "engine/tk_layer.h"
#include "faxdoc/t434_workers.h"
#include "faxdoc/t4_rx.h"
#include "faxdoc/t4_tx.h"

namespace tarvik {

// ---- commands ----

enum : int32_t {
    T30_CMD_SEND = 0,
    T30_CMD_SEND_POLL = 1,
    T30_CMD_RECEIVE = 2,
    T30_CMD_RECEIVE_POLL = 3,
    T30_CMD_USER_ABORT = 4,
};

// Coding names by index; 0 to 2 are also the t4Mode values.
enum : int32_t {
    T30_T4_MH = 0,
    T30_T4_MR = 1,
    T30_T6_MMR = 2,
};
extern const char *const t4Names[7];

// Modems of the negotiation (`session.modem`, `remote.modem`).
enum : int32_t {
    T30_MODEM_V27_2400 = 0,  // for the peer: V.27ter fall-back only
    T30_MODEM_V27_4800 = 1,
    T30_MODEM_V29 = 2,
    T30_MODEM_V17 = 3,
};

constexpr int T30_MAX_DOCS = 10;
constexpr int T30_ID_LENGTH = 20;  // identity field of CSI, TSI and CIG
constexpr int T30_V21_MAX = 64;    // bytes of one received V.21 frame
// A sender repeats a command that got no answer three times: each of those four sendings starts
// T2 again while a post-page command is awaited, and no more, so that a peer that sends flags or
// bursts and never the command cannot hold the wait open.
constexpr int T30_POST_FLAGS_MAX = 4;
constexpr int T30_ECM_FRAMES = 256;
// The T.38 speed-up of one equivalent voice channel. Every block and the T.38 driver carry the
// speed-up in an int32_t, so the command's voice channel counts stop where the product would not
// fit: the decoder refuses more.
constexpr int32_t T30_SPEED_UP_PER_VOICE_CHANNEL = 100000;
constexpr int32_t T30_MAX_VOICE_CHANNELS = INT32_MAX / T30_SPEED_UP_PER_VOICE_CHANNEL;

// One document of a binary file transfer in the JSON form of "pdfFiles": the T.434 job's own
// record, of which the tables read the texts, permissions, times and flags. Texts are tracking
// allocator copies owned by the record holding the array; content and list links stay unused.
using T30DocDetails = T434DocDetails;

// A command as decoded by the `commands` table. Booleans are JSON numbers 0/1.
struct T30Command {
    char commandText[129];
    int32_t command;  // T30_CMD_*
    char channelName[129];
    char imagePath[4097];
    char bffFile[4097];
    char jobId[257];
    int32_t bps;
    int32_t coding2D;
    char maxCompressionText[21];
    int32_t maxCompression;  // index into t4Names' command words; 3 to 5 set no bound
    char csid[21];
    int32_t ecm;
    int32_t enableBft;
    int32_t highspeedVoiceChannels;
    int32_t tcfVoiceChannels;
    int32_t fineResolution;
    int32_t header;
    char infoText[181];
    char infoTime[35];
    int32_t logo;
    int32_t totalPages;
    int32_t startPage;
    int32_t debugRTP;
    int32_t debugModem;
    int32_t debugChannel;
    int32_t debugT30;
    int32_t debugT4;
    int32_t debugT38;
    int32_t ecmDiscardPercentage;
    char cmdId[129];
    T30DocDetails *pdfFiles;  // tracking allocator array of pdfFilesCount entries
    int32_t pdfFilesCount;
    char localCertificate[8192];
    char localPrivateRsaKey[16416];
    char localPrivateRsaKeyPassword[1024];
    char certificateOfRootCA[8192];
    int32_t securityMode;
    char remotePartyNumber[64];
};

// The status record, turned into a status line by the `status` table.
struct T30Status {
    char *status;     // points at a constant text while the line is made
    char *errorText;  // likewise
    char channelName[257];
    char startTime[257];
    int32_t duration;
    char cmdId[129];
    char jobId[257];
    int32_t ecm;
    int32_t bft;
    int32_t fineResolution;
    char compression[21];
    char speed[32];
    int32_t pagesCompleted;
    char remoteCsid[21];
    int32_t ecmTotalBlocks;
    int32_t ecmErrorBlocks;
    int32_t ecmRetransmissions;
    int32_t nonEcmLineErrorPercentage;
    int32_t v21TimeoutCount;
    char *bffFile;  // points into bffPath while the line is made
    T30DocDetails *pdfFiles;
    int32_t pdfFilesCount;
};

// The peer's capabilities from the last DIS or DTC (t30_frames.cpp writes them).
struct T30Remote {
    int32_t pollable;      // it has a document to be polled
    int32_t maxBps;        // highest rate of its modems, bit/s
    int32_t modem;         // T30_MODEM_*: its best modem
    int32_t fine;          // it reads fine resolution
    int32_t mr;            // it reads two-dimensional coding
    int32_t minScanMs;     // its minimum scan line time
    int32_t ecm;           // it offers error correction
    int32_t ecmFrameSize;  // 64 or 256 bytes
    int32_t mmr;           // it reads T.6 coding
    int32_t t4Mode;        // the best coding both sides read (T30_T4_MH ...)
};

// The session: the parameters in force (cleared by every decoded DCS), the call's negotiation
// state and the progress of its phases.
struct T30Session {
    int32_t cryptoOk;
    int32_t rate;  // bit/s; 0 for a DCS rate code we do not know
    int32_t modem;  // T30_MODEM_*
    int32_t fine;
    int32_t mr;
    int32_t minScanMs;
    int32_t ecmOn;
    int32_t ecmFrameSize;  // bytes of one ECM frame
    int32_t mmr;
    int32_t bftOn;   // the pages are T.434 blocks of a binary file transfer
    int32_t t4Mode;  // T30_T4_*: the page coding

    int32_t pollMode;  // T30_POLL_*
    char *remoteCertificate;  // tracking allocator copy, or NULL
    int32_t certificatePollSent;
    uint8_t txXBit;  // the X bit of our frames: 0x80 once a DIS has come in

    // The sending side.
    int32_t retryCount;
    int32_t cedDetected;
    uint8_t mpsSent;
    int32_t speedUp;  // speed-up of queued blocks, in 1/100000 of a voice channel; 0 for real time
    int32_t highspeedTried;

    // Both sides.
    uint8_t disCount;
    uint8_t dtcCount;
    uint8_t longTrainNext;  // the next high-speed transmission or reception trains long

    // The receiving side's high-speed phase.
    int32_t rxMode;  // TKM_* of the page data
    int32_t highSpeedStarted;
    int32_t pageDataSinceCfr;  // page data (bytes, or ECM frames) came after our last CFR
    int64_t answerSentUs;      // tkMonotonicUs when our answer before the page data had gone out; 0 before
    int32_t tcfBytes;
    int32_t tcfZeroBytes;
    int32_t tcfBadBytes;
    int32_t tcfExpected;      // zero bytes a good TCF at the rate has more than
    int32_t pageConversionPolls;  // timer-6 polls spent waiting for the worker's verdict on a page
    // T30_PPS_* of the post-page command being answered (MPS/EOM/EOP, or the PPS's); T30_PPS_NULL for none.
    uint8_t postMessage;
    // T30_PPS_* of the post-page command our last MCF answered without ECM, while no page data
    // have come since; T30_PPS_NULL for none. The same command again means the caller did not
    // hear that MCF.
    uint8_t confirmedPost;
    uint8_t postRepeats;  // repeats of a confirmed post-page command answered with MCF again
    // The caller's sendings while a post-page command was awaited, since the page's end: each
    // counts once, by its V.21 flags or by its carrier's end.
    uint8_t postSendings;
    uint8_t postSending;   // a sending counted by its flags has not ended (no carrier loss yet)
    uint8_t postBadFrame;  // a bad frame came in that sending since its flags
};

// The V.21 frame being received and what the line saw of it (t30_line.cpp assembles it).
struct T30V21Rx {
    uint8_t frame[T30_V21_MAX];
    int32_t len;
    int32_t frameComplete;
    int32_t finalFrame;  // the frame's control field has the final bit
    int32_t logged;      // its log line is written
    int64_t startUs;     // tkMonotonicUs of its first bytes
    int32_t byteCount;   // bytes since startUs, for the speed (TCF counts in it too)
    int32_t speed;       // bit/s measured over the last frame
    int32_t inPhaseC;   // a V.21 signal came during the page data
    int32_t dataSeen;   // V.21 data came while the sender sent CNG
    uint8_t xMask;  // the X bit stripped from the FCF of received frames: 0x80 once we sent DIS
    uint8_t fcf;
};

// The ECM block being received (t30_ecm_rx.cpp).
struct T30EcmRx {
    uint8_t frame[260];  // the frame being received: address, control, FCF, number and data
    int32_t frameLen;
    int32_t frameLens[T30_ECM_FRAMES];  // data bytes received of each frame of the block; 0 for missing
    uint8_t block[T30_ECM_FRAMES][256];  // frame n at n times the frame size
    int32_t frameCount;  // frames of the block
    int32_t badFrames;   // frames missing at the last PPS
    uint8_t rcpReceived;
    uint8_t ppsPageCount;
    uint8_t lastPageCount;
    uint8_t ppsBlockCount;
    uint8_t lastBlockCount;
    int32_t ppsFrameCount;  // -1 when no PPS of the block has been seen
    int32_t mcfSent;  // the last block or page was confirmed
};

// The ECM block being sent (t30_ecm_tx.cpp).
struct T30EcmTx {
    const uint8_t *data;  // the block's first frame in txPage or txBlock
    int32_t remain;       // bytes from data to the end of the page or T.434 block
    int32_t lastFrameSent;
    char sendMap[T30_ECM_FRAMES];  // '1' for each frame that goes out
    int32_t badFrames;    // frames the last PPR asked for again
    int32_t blockFrames;  // frames of the page or T.434 block from data on
    int32_t frameCount;   // frames queued of the block
    uint8_t blockNumber;
    uint8_t pprCount;
    uint8_t ppsSent;
};

struct T30PageSource;
struct T30PageSink;

// The page and document workers of the job and what they handed out (t30_prepare_*.cpp).
struct T30Workers {
    // What the session's pages are, T.4 pages or the T.434 blocks of a binary file transfer: set
    // with session.bftOn (t30UseBft). NULL before the first choice, which reads as T.4.
    const T30PageSource *source;
    const T30PageSink *sink;
    T4TxParams t4TxParams;
    T4RxParams t4RxParams;
    T434TxParams t434TxParams;
    T434RxParams t434RxParams;
    t4ThreadTxContext *t4Tx;
    t4ThreadRxContext *t4Rx;
    T434TxJob *t434Tx;
    T434RxJob *t434Rx;
    T4TxPage *txPage;          // the page being sent; the worker's until its next page
    const T434Block *txBlock;  // the T.434 block being sent; the job's
    T4PageStats pageStats;
    T434RxResult t434RxResult;
    int32_t lastLoggedPage;

    // The sending side's page being sent: its number and whether it is the last (set by the
    // page preparation; the PPS, MPS/EOP and ECM procedures read them).
    int32_t txPageNumber;
    int32_t txPageLast;
    int32_t txBlockFinal;  // the T.434 block being sent is the last

    // The sending side's wait for the worker's next page or block (t30_prepare_tx.cpp).
    int32_t txNextPending;  // T30_TX_NEXT_*: what the state does once the page or block is there
    int32_t txNextPolls;    // timer-6 polls spent waiting
    int32_t txItemsTaken;   // pages or blocks handed out so far (first-page logs)
    // The transfer's documents as the T.434 transmit job sees them: shallow copies of the
    // command's pdfFiles (texts stay the command's), linked into t434TxParams.documents.
    T434DocDetails *txDocs;  // tracking allocator array of txDocsCount
    int32_t txDocsCount;
    int32_t pdfCheckerReserved;  // the job holds a PDF checker reservation (t30ReservePdfChecker)
};

// One fax job.
struct T30Instance {
    char jobId[257];
    int32_t state;
    T30Command command;
    T30Status status;
    TkChannel *channel;
    int32_t logLevels[TK_LOG_NAMES];  // debugT38, debugRTP, debugModem, debugChannel, debugT30, debugT4

    // The receive event in hand.
    TkDataBuffer *rxBuffer;
    int32_t rxLen;
    uint8_t *rxData;
    int32_t rxSignal;  // TKRS_* of a signal event

    char bffPath[8202];
    KitClock clock;      // started when the job binds its channel
    char dumpText[512];  // the hex dump of the frame being logged

    // Settings from the command and the runtime parameters.
    int32_t maxConsecutiveErrors;
    int32_t maxErrorPercentage;
    int32_t pprDropCount;
    int32_t ecmDiscardPercentage;
    int32_t forceBadPage;
    int32_t suppressFirstMcf;
    int32_t highspeedVoiceChannels;
    int32_t tcfVoiceChannels;
    const char *bftRxDumpPath;  // points into the runtime parameters

    T30Remote remote;
    T30Session session;
    T30V21Rx v21;
    T30EcmRx ecmRx;
    T30EcmTx ecmTx;
    T30Workers workers;
};

// ---- states, events, timers ----

// What a certificate poll has made of the job (`session.pollMode`).
enum : int32_t {
    T30_POLL_NONE = 0,   // no certificate poll
    T30_POLL_SEND = 1,   // polled by the peer: our certificate goes out through the sending states
    T30_POLL_FETCH = 2,  // polling the peer: its certificate comes in through the receiving states
};

enum : int32_t {
    T30_ST_IDLE = 0,
    T30_ST_TX_CNG,
    T30_ST_RX_SEND_CED,
    T30_ST_RX_WAIT4DCS,
    T30_ST_WAIT4DISDTC,
    T30_ST_WAITFOR_TCF_RSP,
    T30_ST_SEND_ECM,
    T30_ST_SEND_NON_ECM,
    T30_ST_RX_WAIT4TCF,
    T30_ST_RX_HIGHSPEED,
    T30_ST_RX_WAIT4EOPEOM,
    T30_ST_RX_WAIT4PPS,
    T30_ST_RX_WAIT4_T4_END_ON_DCN,
    T30_ST_RX_WAIT4RXEND,
    T30_ST_RX_WAIT4RXPAGE,
    T30_ST_RX_WAIT4DCN,
    T30_ST_WAIT4CTR,
    T30_ST_SENTDCN,
    T30_ST_OPERATION_FINISHED,
    // Receiving: the job has ended at the DCS (no file for the pages); the DCN waits until the
    // caller's training is over, as a caller that is training does not hear it.
    T30_ST_RX_DCN_AFTER_TCF,
    T30_ST_COUNT
};

enum : int {
    T30_TIMER_T1 = 1,
    T30_TIMER_T2 = 2,
    T30_TIMER_T3 = 3,
    T30_TIMER_T4 = 4,
    T30_TIMER_T5 = 5,
    T30_TIMER_PAGE_CONVERSION = 6,
    T30_TIMER_SEND_T38_SILENCE = 7,
    T30_TIMER_RXECM = 8,
    T30_TIMER_SWITCH_TO_V21 = 9,
    T30_TIMER_COUNT = 10
};
extern const int t30TimeoutsMs[T30_TIMER_COUNT];

// Event numbers of the state machine: commands 0-3, then these.
enum : int {
    T30_EV_TX_UNDERRUN = TK_EVENT_TX_BASE + 0,
    T30_EV_SIGNAL = TK_EVENT_RX_BASE + 0,
    T30_EV_DTMF = TK_EVENT_RX_BASE + 1,
    T30_EV_CARRIER_LOST = TK_EVENT_RX_BASE + 2,
    T30_EV_DATA = TK_EVENT_RX_BASE + 3,
    T30_EV_FLAGS = TK_EVENT_RX_BASE + 4,
    T30_EV_FRAME_OK = TK_EVENT_RX_BASE + 5,
    T30_EV_FRAME_CRC = TK_EVENT_RX_BASE + 6,
    T30_EV_FRAME_ABORT = TK_EVENT_RX_BASE + 7,
    T30_EV_BREAK = TK_EVENT_RX_BASE + 8,
    T30_EV_T1 = TK_EVENT_TIMER_BASE + 1,
    T30_EV_T4 = TK_EVENT_TIMER_BASE + 4,
};

// ---- frame codes ----

// The octets in front of every frame's FCF.
constexpr uint8_t T30_ADDRESS = 0xFF;
constexpr uint8_t T30_CONTROL_MORE = 0xC0;   // another frame follows in the same transmission
constexpr uint8_t T30_CONTROL_FINAL = 0xC8;  // the last frame of the transmission

// The FCF octets, without the X bit. A frame's FCF carries the X bit (T30_FCF_X) when its sender
// is the station that received the DIS; DTC, CIG and NSC carry it as part of their code.
enum : uint8_t {
    T30_FCF_X = 0x80,
    T30_FCF_DIS = 0x01, T30_FCF_CSI = 0x02, T30_FCF_NSF = 0x04,
    T30_FCF_CFR = 0x21, T30_FCF_FTT = 0x22, T30_FCF_CTR = 0x23,
    T30_FCF_MCF = 0x31, T30_FCF_RTN = 0x32, T30_FCF_RTP = 0x33, T30_FCF_PIN = 0x34, T30_FCF_PIP = 0x35,
    T30_FCF_RNR = 0x37, T30_FCF_ERR = 0x38, T30_FCF_PPR = 0x3D,
    T30_FCF_DCS = 0x41, T30_FCF_TSI = 0x42, T30_FCF_SUB = 0x43, T30_FCF_NSS = 0x44, T30_FCF_SID = 0x45,
    T30_FCF_CTC = 0x48, T30_FCF_CRP = 0x58, T30_FCF_DCN = 0x5F,
    T30_FCF_FCD = 0x60, T30_FCF_RCP = 0x61,  // the ECM data frames of the page carrier
    T30_FCF_EOM = 0x71, T30_FCF_MPS = 0x72, T30_FCF_EOR = 0x73, T30_FCF_EOP = 0x74, T30_FCF_RR = 0x76,
    T30_FCF_PRI_EOM = 0x79, T30_FCF_PRI_MPS = 0x7A, T30_FCF_PRI_EOP = 0x7C, T30_FCF_PPS = 0x7D,
    T30_FCF_DTC = 0x81, T30_FCF_CIG = 0x82, T30_FCF_PWD = 0x83, T30_FCF_NSC = 0x84, T30_FCF_SEP = 0x85,
};

// The post-message code of a PPS (its first FIF octet): the post-page command the PPS stands
// for, with the X bit, or NULL for a block in the middle of a page.
enum : uint8_t {
    T30_PPS_NULL = 0x00,
    T30_PPS_EOM = T30_FCF_X | T30_FCF_EOM,
    T30_PPS_MPS = T30_FCF_X | T30_FCF_MPS,
    T30_PPS_EOP = T30_FCF_X | T30_FCF_EOP,
    T30_PPS_PRI_EOM = T30_FCF_X | T30_FCF_PRI_EOM,
    T30_PPS_PRI_MPS = T30_FCF_X | T30_FCF_PRI_MPS,
    T30_PPS_PRI_EOP = T30_FCF_X | T30_FCF_PRI_EOP,
};
static_assert(T30_PPS_EOM == 0xF1 && T30_PPS_MPS == 0xF2 && T30_PPS_EOP == 0xF4 && T30_PPS_PRI_EOP == 0xFC);

// The frame codes analyzeV21Frame returns.

enum : int {
    T30_FR_CFR = 0, T30_FR_CRP = 1, T30_FR_CIG = 2, T30_FR_CSI = 3, T30_FR_CTC = 4, T30_FR_CTR = 5,
    T30_FR_DCN = 6, T30_FR_DCS = 7, T30_FR_DIS = 8, T30_FR_DTC = 9, T30_FR_EOM = 10, T30_FR_EOP = 11,
    T30_FR_EOR = 12, T30_FR_ERR = 13, T30_FR_FTT = 15, T30_FR_MCF = 16, T30_FR_MPS = 17, T30_FR_NSC = 18,
    T30_FR_NSF = 19, T30_FR_NSS = 20, T30_FR_PIN = 21, T30_FR_PIP = 22, T30_FR_PPS = 23, T30_FR_PPR = 24,
    T30_FR_PWD = 28, T30_FR_SID = 29, T30_FR_RNR = 31, T30_FR_RR = 32, T30_FR_RTN = 33, T30_FR_RTP = 34,
    T30_FR_SEP = 35, T30_FR_SUB = 36, T30_FR_TSI = 38, T30_FR_INVALID = 39,
};

// ---- layer operations and statuses (t30.cpp) ----

// Sends one status line of the job; NULL texts count as "".
void sendT30Status(T30Instance *t, const char *status, const char *error);
// Binds the job to its channel; 0, or -1 after the "400" status when the channel is unknown.
[[nodiscard]] int t30PrepareChannel(T30Instance *t);
// Logs on the layer's log name with the bound channel (or none).
void t30Log(T30Instance *t, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The T.434 certificate decision after DIS (sender) and at "faxReceive" (receiver).
enum : int {
    T30_CRYPTO_NONE = 0,      // no certificates are exchanged
    T30_CRYPTO_EXCHANGE = 1,  // certificates are exchanged and the documents encrypted
    T30_CRYPTO_REFUSED = 2,   // the parameters do not allow the security mode asked for
};
[[nodiscard]] int getTxCryptoMode(const T30Instance *t);
[[nodiscard]] int getRxCryptoMode(const T30Instance *t);
// Keeps printable ASCII of a peer's identity and replaces everything else by '?'.
void t30FilterIdentity(char *text);

// ---- frame coding (t30_frames.cpp) ----

extern const uint8_t swap_table[256];

// The frame code of the frame in v21.frame; decodes the frames that carry parameters.
int analyzeV21Frame(T30Instance *t);
int decodeDisDtc(T30Instance *t, int code, const char *name);
int decodeDcs(T30Instance *t);
int decodeCtc(T30Instance *t);
int decodePps(T30Instance *t);
int decodePpr(T30Instance *t);
int decodeNsx(T30Instance *t, int code, const char *name);
int getFaxId(T30Instance *t, int code, const char *name);
// Writes the 20-byte identity field of `text`: last character first, bit-reversed, 0x04 fill.
void setFaxId(const char *text, uint8_t field[T30_ID_LENGTH]);

// Builders write one frame into `out` (room for 35 bytes) and return its length. They set the
// texts their logs and the status use; sendV21Frame ORs in the X bit.
int buildDisDtc(T30Instance *t, int dtc, uint8_t *out);
int buildDcs(T30Instance *t, uint8_t *out);
int buildCtc(const T30Instance *t, uint8_t *out);
int buildPps(const T30Instance *t, uint8_t *out);
// The PPR map of the receive block; returns 35 and the count of frames not received.
int buildPpr(const T30Instance *t, uint8_t *out, int *missing);

// A session rate: its code in DCS and CTC (FIF bits 11-14), its modem, the mode of its page
// carrier (TKM_*) and its name in logs and statuses.
struct T30Rate {
    uint8_t code;
    int32_t rate;  // bit/s
    int32_t modem;
    int32_t mode;
    const char *text;
};
// The session rate of `rate` bit/s, on V.17 or not as `modem` says where both serve the rate;
// NULL for a rate no DCS names.
[[nodiscard]] const T30Rate *t30RateOf(int32_t rate, int32_t modem);

// Queues a frame in TKM_V21_C2 with the flags; 0, or -1 when no block could be made.
int sendV21Frame(T30Instance *t, const uint8_t *bytes, int length, int flags);
void sendNsfCsiDis(T30Instance *t);
void sendNscCigDtc(T30Instance *t);
void sendNssTsiDcs(T30Instance *t);
void sendCtc(T30Instance *t);
void sendCtr(T30Instance *t);
void sendDcn(T30Instance *t);
void sendPps(T30Instance *t);
void sendMpsEop(T30Instance *t);
void sendRr(T30Instance *t);
void sendCfr(T30Instance *t);
void sendFtt(T30Instance *t);
void sendRtn(T30Instance *t);
void sendMcf(T30Instance *t);
void sendPpr(T30Instance *t);
void sendCrp(T30Instance *t);

// "(" hex bytes ")" or "...)" after `limit` (at most 168) bytes, into text of size bytes.
void dumpHex(char *text, size_t size, const uint8_t *bytes, int count, int limit);
void dumpV21RxBytes(T30Instance *t, int limit);
void dumpV21TxBytes(T30Instance *t, const uint8_t *bytes, int count);

// ---- line primitives (t30_line.cpp) ----

// The frequency code of a tone block: Hz * 256 / 3300.
constexpr int t30ToneCode(int hz) { return hz * 256 / 3300; }
// The duration byte of tone and silence blocks: ms / 25, 255 above 6375 ms.
constexpr int t30DurationByte(int ms) { return ms > 6375 ? 255 : ms / 25; }

void sendTone(T30Instance *t, int f1, int level1, int f2, int level2, int ms);
void sendSilence(T30Instance *t, int ms);
void sendTcf(T30Instance *t);
// Queues the coded page bytes (with 75 ms silence before), after making ready for V.21.
void sendNonEcmFaxPage(T30Instance *t, const uint8_t *bytes, int length);
// Sets the block's mode from `modem` and `rate` and its flags.
void setModemMode(T30Instance *t, TkDataBuffer *block, int flags);
void awaitV21Frame(T30Instance *t);
void handleV21Data(T30Instance *t, int event);
void startT30Timer(T30Instance *t, int id);
void startRxEcmTimer(T30Instance *t);
void stopT30Timer(T30Instance *t, int id);
// 1 when the channel's driver says it carries T.38, else 0.
[[nodiscard]] int t38Used(T30Instance *t);
// The minimum number of bits of a coded line without ECM at the rate and the minimum scan time.
constexpr int t30MinLineBits(int rate, int minScanMs) { return rate * minScanMs / 1000; }

// ---- page and document preparation (t30_prepare_tx.cpp, t30_prepare_rx.cpp) ----

// Destroys every worker of the job (at the end of the instance), and gives up its PDF checker
// reservation.
void t30DestroyWorkers(T30Instance *t);
// A job that may receive a binary file transfer has a PDF checker started for its documents
// while the call runs (once per job).
void t30ReservePdfChecker(T30Instance *t);
// Copies what the statuses and the T.434 job show of a document: its texts (tracking allocator
// copies, owned by `to`), permissions, times and flags; not its content or list links.
void t30CopyDoc(T434DocDetails *to, const T434DocDetails &from);
// Frees the texts of a record t30CopyDoc filled, and clears them.
void t30FreeDocTexts(T434DocDetails *d);

// The page source of the sending side (t30_prepare_tx.cpp): the T.4 worker coding the pages of
// a BFF file, or the T.434 job coding the documents (or the own certificate) into blocks.
struct T30PageSource {
    const char *name;  // "T.4" or "T.434", for logs
    int32_t ecmFirst;  // T30_ECM_NEW_PAGE or T30_ECM_NEW_BLOCK: the ECM data after CFR
    // Fills the worker's parameter record from the command.
    void (*prepare)(T30Instance *t);
    // Creates the worker unless the job has it; 0, or -1 when it cannot be made.
    int (*create)(T30Instance *t);
    // Takes the next page or block; as t30NextPage.
    int (*next)(T30Instance *t, int32_t pending);
    // Destroys the worker; what it handed out goes with it.
    void (*destroy)(T30Instance *t);
    // The bytes of the page or block being sent (NULL and 0 when there is none).
    void (*ecmData)(const T30Instance *t, const uint8_t **data, int *length);
    // Logs the start of a new page or block of `frames` ECM frames.
    void (*logEcmStart)(T30Instance *t, int frames);
};
extern const T30PageSource t30T4Source;
extern const T30PageSource t30T434Source;

// t30Fetch's results.
enum : int {
    T30_RX_READY = 0,      // pageStats or t434RxResult holds the worker's result
    T30_RX_BUSY = 1,       // the worker still works on it
    T30_RX_NO_WORKER = 2,  // the job has no worker to ask
};

// The page sink of the receiving side (t30_prepare_rx.cpp): the T.4 worker writing the pages
// into a BFF file, or the T.434 job decoding a transfer into documents (or a certificate).
struct T30PageSink {
    const char *name;  // "T4" or "T434", for logs
    // Fills the worker's parameter record (and bffPath) from the command.
    void (*prepare)(T30Instance *t);
    // Creates the worker of a DCS, the workers of an earlier DCS gone; 0, or -1 when it cannot
    // be made.
    int (*create)(T30Instance *t, const TkLogHandle *log);
    // Hands over `size` bytes of one ECM frame; 0 when the worker took them.
    int (*add)(T30Instance *t, const uint8_t *data, int size);
    // A PPS ended the page (`postMessage` is the PPS's post-page command): the worker
    // processes what it has, logged when it cannot.
    void (*endEcmPage)(T30Instance *t, uint8_t postMessage);
    // A DCN ended the reception: likewise.
    void (*endOnDcn)(T30Instance *t);
    // Asks the worker for its result; T30_RX_*.
    int (*fetch)(T30Instance *t);
    // The outcome of the fetched result: 0 good, else the decoder's error.
    int (*verdict)(const T30Instance *t);
    // Keeps what the job still needs of a good result.
    void (*take)(T30Instance *t);
    // Logs a result (`result` 0, or an error).
    void (*show)(T30Instance *t, int result);
    // Whether the page just shown is good enough to confirm; counts it in the status.
    bool (*accept)(T30Instance *t);
    // Makes the worker ready for the next page.
    void (*nextPage)(T30Instance *t);
    // At the end of the job: logs the last page and drops unprocessed page data.
    void (*end)(T30Instance *t);
};
extern const T30PageSink t30T4Sink;
extern const T30PageSink t30T434Sink;

// Sets the session's BFT flag and with it the page source and sink.
void t30UseBft(T30Instance *t, int32_t on);
inline const T30PageSource &t30Source(const T30Instance *t) {
    return t->workers.source != nullptr ? *t->workers.source : t30T4Source;
}
inline const T30PageSink &t30Sink(const T30Instance *t) {
    return t->workers.sink != nullptr ? *t->workers.sink : t30T4Sink;
}

// Sending side. What a state still has to do once the worker hands out the page or block it
// waits for (`txNextPending`).
enum : int32_t {
    T30_TX_NEXT_NONE = 0,
    T30_TX_NEXT_FIRST,     // the CFR arrived: the first page or block goes out
    T30_TX_NEXT_ECM_PAGE,  // MCF on an ECM page: the next page
    T30_TX_NEXT_BLOCK,     // MCF on a T.434 block: the next block
    T30_TX_NEXT_PAGE,      // MCF without ECM: the next page
};
// Results of t30NextPage.
enum : int {
    T30_NEXT_READY = 0,    // txPage or txBlock holds the next page or block
    T30_NEXT_WAIT = 1,     // the worker still codes it: timer 6 polls again
    T30_NEXT_ENDED = -1,   // no page or block: status, DCN, the job ends (T30_ST_SENTDCN)
};
// Longest wait for the worker's next page or block, in polls of timer 6 (10 ms): within what a
// receiver waits for the next page or block.
constexpr int T30_TX_NEXT_MAX_POLLS = 300;
// Fills the page source's parameter record (t4TxParams or t434TxParams).
void prepareT4TxParams(T30Instance *t);
// Creates the transmit worker once per job; 0, or -1 (logged) when it cannot be created.
[[nodiscard]] int t30CreateTxWorker(T30Instance *t);
// Takes the next page (txPage) or T.434 block (txBlock) from the worker; T30_NEXT_*. On
// T30_NEXT_WAIT the caller keeps its state with `pending` noted and timer 6 started; on
// T30_NEXT_ENDED the worker is gone and the caller's new state is T30_ST_SENTDCN.
[[nodiscard]] int t30NextPage(T30Instance *t, int32_t pending);
// Damages txPage when "forceBadPage" names it.
void injectEncodingErrorsForDebugging(T30Instance *t);
// Before a status of a "faxSend" job with BFT: the job's document flags into t434TxParams, and
// the documents into the status once.
void t30TxStatusDocs(T30Instance *t);
// Frees what prepareT4TxParams allocated (at the end of the instance).
void t30FreeTxParams(T30Instance *t);

// Fills the page sink's parameter record (t4RxParams and bffPath, or t434RxParams).
void prepareT4RxParams(T30Instance *t);
// The receive worker of a DCS (the page sink's; only the T.434 job while fetching a
// certificate), the worker of an earlier DCS destroyed first. 0, or -1 when the T.4 worker (its
// BFF file) could not be made.
[[nodiscard]] int t30CreateRxWorker(T30Instance *t);
// Logs the result of a page (pageStats) or of a T.434 transfer (t434RxResult).
void showT4PageStatistics(T30Instance *t, int result);
// At the end of the job: logs the last page's statistics and drops unprocessed page data.
void t30EndRxWorker(T30Instance *t);
// Before a status of a "faxReceive" job with BFT: the documents of the fetched T.434 result
// into the status once (texts copied, at most T30_MAX_DOCS).
void t30RxStatusDocs(T30Instance *t);

// ---- ECM (t30_ecm_tx.cpp, t30_ecm_rx.cpp) ----

// sendEcmData's types: what the queued frames are.
enum : int {
    T30_ECM_NEW_PAGE = 0,    // the first block of txPage
    T30_ECM_CONTINUE = 1,    // the next 256 frames of the same page
    T30_ECM_RETRANSMIT = 2,  // the frames marked in ecmTx.sendMap
    T30_ECM_NEW_BLOCK = 3,   // a new T.434 block (txBlock)
};
// Queues the frames of a block (75 ms silence first, RCP after the last) as `type` says.
void sendEcmData(T30Instance *t, int type);
// Queues one FCD frame of `length` data bytes, and the three RCP frames when `last`.
void sendEcmFrame(T30Instance *t, const uint8_t *data, int length, int number, int last);
// After CFR: the first page or block of the source.
void t30EcmTxFirst(T30Instance *t);
// The PPS of the block queued, once per block.
void t30EcmTxSendPps(T30Instance *t);
// Marks the frames the 256-bit map of a PPR asks for again; returns their count.
int t30EcmTxTakePpr(T30Instance *t, const uint8_t *map);
// After a PPR: the frames asked for go out again, up to three times in a row; false when the
// fourth PPR asks once more.
bool t30EcmTxResend(T30Instance *t);
// After CTR: the frames asked for go out again, the count of tries started afresh.
void t30EcmTxResendAfterCtr(T30Instance *t);
// After MCF: every frame of the next block goes out.
void t30EcmTxConfirmed(T30Instance *t);
// After MCF on the page's last block: the next page starts.
void t30EcmTxEndPage(T30Instance *t);

// Starts an empty receive block.
void initRxEcm(T30Instance *t);
// A DCS with ECM: the page counter of the PPS frames starts afresh.
void t30EcmRxNewSession(T30Instance *t);
// Notes the counters of a PPS just decoded: page, block and (the first of the block's) last frame.
void t30EcmRxNotePps(T30Instance *t, uint8_t page, uint8_t block, uint8_t frame);
// Our answer before the page data has gone out: the RCP frames of the coming block are awaited.
void t30EcmRxAwaitBlock(T30Instance *t);
// Drops the bytes of the frame being received (a new carrier, a bad frame, the carrier's end).
void t30EcmRxDropFrame(T30Instance *t);
// Confirms the block or page with MCF, which a PPS repeated with the same counters asks again.
void t30EcmRxConfirm(T30Instance *t);
// Hands frames 0 to count - 1 of the receive block to the page or document worker, counts them
// in ecmTotalBlocks and marks them as taken.
void storeEcmBlock(T30Instance *t, int count);
// The bytes of the ECM frame being received (TKRE_DATA), and its end (TKRE_FRAME_OK): a frame of
// 4 to ecmFrameSize + 4 bytes is stored by its number, anything else is dropped.
void t30EcmRxData(T30Instance *t);
void t30EcmRxFrameOk(T30Instance *t);
// Answers the PPS just decoded in T30_ST_RX_WAIT4PPS; returns the new state.
int t30EcmRxPps(T30Instance *t);
// Whether the PPS just decoded repeats the one our last MCF confirmed (same page and block).
bool t30EcmRxRepeatedPps(const T30Instance *t);

// ---- state machine: dispatch and shared steps (t30_sm.cpp) ----

// Every status and error text of a fax job: a send job reports in the 200s, a receive job in
// the 300s; the error texts are 40x and 41x. The layer's status rows name each of them.
#define T30_TEXTS(XX) \
    XX(kT30Idle, "100 IDLE") \
    XX(kT30Finished, "105 OPERATION FINISHED") \
    XX(kT30TxCng, "200 TX CNG") \
    XX(kT30RxCed, "201 RX CED") \
    XX(kT30RxV21Preamble, "202 RX V21 PREAMBLE") \
    XX(kT30RxDis, "203 RX DIS") \
    XX(kT30TxPage, "204 TX PAGE") \
    XX(kT30TxEndOk, "205 TX END OK") \
    XX(kT30TxEndError, "206 TX END ERROR") \
    XX(kT30TxPoll, "207 TX POLL") \
    XX(kT30TxPollEndOk, "208 TX POLL END OK") \
    XX(kT30TxCed, "300 TX CED") \
    XX(kT30RxCng, "301 RX CNG") \
    XX(kT30TxV21Preamble, "302 TX V21 PREAMBLE") \
    XX(kT30RxDcs, "303 RX DCS") \
    XX(kT30RxTcf, "304 RX TCF") \
    XX(kT30RxPage, "305 RX PAGE") \
    XX(kT30RxEndOk, "306 RX END OK") \
    XX(kT30RxEndError, "307 RX END ERROR") \
    XX(kT30RxPageError, "308 RX PAGE ERROR") \
    XX(kT30RxPoll, "309 RX POLL") \
    XX(kT30RxPollEndOk, "310 RX POLL END OK") \
    XX(kT30RxPollEndError, "311 RX POLL END ERROR") \
    XX(kT30ErrNoAnswer, "401 No answer from remote fax") \
    XX(kT30ErrTraining, "402 Training not successful") \
    XX(kT30ErrRetries, "403 No response after 3 retries") \
    XX(kT30ErrRnr, "404 RNR Timer expired") \
    XX(kT30ErrTimeout, "405 Timeout, no fax communication established") \
    XX(kT30ErrDcn, "406 Received disconnect (DCN)") \
    XX(kT30ErrPageBad, "408 Received Page bad") \
    XX(kT30ErrParse, "409 Command parsing error") \
    XX(kT30ErrNoPages, "410 No pages to transmit") \
    XX(kT30ErrEcmRetries, "411 Too many ECM Retries") \
    XX(kT30ErrRxFile, "412 Cannot create Rx-File") \
    XX(kT30ErrCrypto, "413 Crypto parameter error")

T30_TEXTS(TK_TEXT_CONSTANT)

// -1 when the job has reached T30_ST_OPERATION_FINISHED, else 0.
int t30sm(T30Instance *t, int event);
const char *t30StateName(int state);
const char *t30EventName(int event);

// Logs an event the state does not expect; nothing else changes.
void t30Unhandled(T30Instance *t, int event);
// *end*: the status, DCN, and the job ends once the DCN has gone out. Returns T30_ST_SENTDCN.
int t30End(T30Instance *t, const char *status, const char *error);
// *finish*: the status and "105 OPERATION FINISHED", without DCN. Returns T30_ST_OPERATION_FINISHED.
int t30Finish(T30Instance *t, const char *status, const char *error);
// Logs an event the state ignores on purpose, at `level`.
void t30Ignored(T30Instance *t, int event, int level);
// The code of the final frame the V.21 transmission brought; the collector is emptied and the
// frame no longer counts as whole.
int t30TakeFrame(T30Instance *t);
// The same, the frame still counting as whole until V.21 is listened to again: a frame with a
// bad check sequence meanwhile is ignored instead of making the state listen again.
int t30ReadFrame(T30Instance *t);
// V.21 flags while a post-page command is awaited: they count a sending of the caller's unless
// they belong to the one counted already, and T2 waits for the command again while
// t30PostPageWaitsOn allows it.
void t30PostPageFlags(T30Instance *t);
// Whether T2 may still wait again for the post-page command: true up to T30_POST_FLAGS_MAX
// sendings of the caller's since the page.
[[nodiscard]] bool t30PostPageWaitsOn(const T30Instance *t);

// ---- state machine: the sending side's shared steps (t30_sm_shared_tx.cpp) ----

// *retry*: `again` once more while fewer than four tries went out, else *end* "204 TX PAGE" /
// "403 No response after 3 retries". Returns the new state (`stay` after `again`).
int t30Retry(T30Instance *t, void (*again)(T30Instance *), int stay);
// The DCS step after a usable DIS (and after a DTC on the polled side): DCS, TCF, the transmit
// worker. Returns the new state: T30_ST_WAITFOR_TCF_RSP, or T30_ST_OPERATION_FINISHED when no
// worker could be made.
int t30SendDcsTcf(T30Instance *t);
// The plain repeat of DCS and TCF.
void t30ResendDcs(T30Instance *t);
// The next lower rate and its modem; the caller has checked that rate is above 2400.
void t30Fallback(T30Instance *t);

// ---- state machine: the sending side's states (t30_sm_tx.cpp) ----

// "faxSend" in T30_ST_IDLE; returns the new state.
int t30StartSend(T30Instance *t);
int t30OnTxCng(T30Instance *t, int event);
int t30OnWait4DisDtc(T30Instance *t, int event);
int t30OnWaitForTcfRsp(T30Instance *t, int event);
int t30OnSendEcm(T30Instance *t, int event);
int t30OnSendNonEcm(T30Instance *t, int event);
int t30OnWait4Ctr(T30Instance *t, int event);
int t30OnSentDcn(T30Instance *t, int event);

// ---- state machine: the receiving side's states (t30_sm_rx.cpp) ----

// "faxReceive" in T30_ST_IDLE; returns the new state.
int t30StartReceive(T30Instance *t);
int t30OnRxSendCed(T30Instance *t, int event);
int t30OnRxWait4Dcs(T30Instance *t, int event);
int t30OnRxWait4Tcf(T30Instance *t, int event);
int t30OnRxHighspeed(T30Instance *t, int event);
int t30OnRxWait4EopEom(T30Instance *t, int event);
int t30OnRxWait4Pps(T30Instance *t, int event);
int t30OnRxWait4T4EndOnDcn(T30Instance *t, int event);
int t30OnRxWait4RxPage(T30Instance *t, int event);
int t30OnRxWait4RxEnd(T30Instance *t, int event);
int t30OnRxWait4Dcn(T30Instance *t, int event);
int t30OnRxDcnAfterTcf(T30Instance *t, int event);
// "311 RX POLL END ERROR" while fetching the peer's certificate, else "307 RX END ERROR".
const char *t30RxEndError(const T30Instance *t);
// The caller's last sending brought no post-page command that is acted upon: V.21 is listened to
// again and T2 waits for the repeat while t30PostPageWaitsOn allows it; past that the job ends
// as T2 ends it. Returns `state`, or T30_ST_SENTDCN.
int t30ListenAgain(T30Instance *t, int state);

}  // namespace tarvik
