// The T.30 fax layer: one job per "jobId" on one channel. This file holds the layer's table and
// operations, the command and status records with their descriptor tables, the runtime
// parameters, the start of a job and the status lines. The frames are coded in t30_frames.cpp,
// the line is driven by t30_line.cpp, and t30_sm.cpp carries the job through its phases.

#include "t30/t30.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "t30/t30_int.h"

namespace tarvik {

// Takes a fax job from a JSON request to the protocol state machine and back to JSON status lines.
// The descriptor tables decode a request into the instance's command; t30Cmd settles refusals and
// aborts itself and hands other commands to t30sm, which the modem and timer callbacks feed as
// well. A negative result of t30sm becomes TK_LAYER_FINISHED. t30PrepareChannel checks the command
// and binds the instance to its channel, and sendT30Status completes the instance's one status
// record and sends it, so names and counters set there carry over from status to status.
const char *const t4Names[7] = {"T.4-MH", "T.4-MR", "T.6-MMR", "T.434", "T.434-NGDX", "T.434-NGDX-SEC",
                                "T.434-NGDX-SEC-AUTH"};

namespace {

// ---- descriptor tables ----

const TkStructElement docDetails[] = {
    kitTextPtr(&T30DocDetails::realFilename, "realFilename", TK_MANDATORY, "the file on our side"),
    kitTextPtr(&T30DocDetails::presentedFilename, "presentedFilename", TK_OPTIONAL, "the name shown to the far end"),
    kitTextPtr(&T30DocDetails::nameOfCreator, "nameOfCreator", TK_OPTIONAL, "who made the document"),
    kitTextPtr(&T30DocDetails::nameOfLastModifier, "nameOfLastModifier", TK_OPTIONAL, "who changed it last"),
    kitTextPtr(&T30DocDetails::nameOfLastReader, "nameOfLastReader", TK_OPTIONAL, "who read it last"),
    kitInt(&T30DocDetails::permittedActions, "permittedActions", TK_OPTIONAL, 1,
           "what the far end may do with it (a bit mask)"),
    kitTime(&T30DocDetails::timeOfCreation, "timeOfCreation", "when it was made"),
    kitTime(&T30DocDetails::timeOfModification, "timeOfModification", "when it was changed last"),
    kitTime(&T30DocDetails::timeOfLastAccess, "timeOfLastAccess", "when it was read last"),
    kitTextPtr(&T30DocDetails::machine, "machine", TK_OPTIONAL, "the machine it comes from"),
    kitTextPtr(&T30DocDetails::recipient, "recipient", TK_OPTIONAL, "whom it is for"),
    kitTextPtr(&T30DocDetails::userVisibleString, "userVisibleString", TK_OPTIONAL, "a text shown with it"),
    kitInt(&T30DocDetails::authenticated, "authenticated", TK_OPTIONAL, "1: its sender was authenticated"),
    kitInt(&T30DocDetails::encrypted, "encrypted", TK_OPTIONAL, "1: it is encrypted"),
    kitInt(&T30DocDetails::hashChecked, "hashChecked", TK_OPTIONAL, "1: its hash was checked"),
    TkStructElement{},
};

// Returns non-zero for a value to refuse. At 100000 per voice channel the largest count whose
// product fits an int32_t is 21474 (2147400000), so T30_MAX_VOICE_CHANNELS must not be raised
// above that.
int voiceChannelsCheck(int32_t value) { return value < 0 || value > T30_MAX_VOICE_CHANNELS; }

// A count of equivalent voice channels, limited so that its speed-up fits the blocks' int32_t.
TkStructElement voiceChannels(int32_t T30Command::*member, const char *key, const char *description) {
    TkStructElement e = kitInt(member, key, TK_OPTIONAL, description);
    // kitInt returns the row by value, so replacing its check here affects only the row being
    // built and no other integer row.
    e.intCheck = voiceChannelsCheck;
    return e;
}

// The decoded number is compared with the T30_CMD_ constants and also goes to t30sm as an event,
// so a change to these words has to be matched there and in the command list of t30Interface.
constexpr const char *kCommandWords = "faxSend faxSendPoll faxReceive faxReceivePoll faxUserAbort";
// Plain "T.434" is not among these words, though t4Names has it at index 3. "T.434-NGDX" is
// therefore the fourth word here but the fifth name there, and a position in this list is not an
// index into t4Names.
constexpr const char *kCompressionWords = "T.4-MH T.4-MR T.6-MMR T.434-NGDX T.434-NGDX-SEC T.434-NGDX-SEC-AUTH";

// One table serves both decoding and release: t30Cmd decodes with it, and t30Cmd and t30Free hand
// it to tkStructFreeElements. A new member that holds memory therefore needs a row here to be
// released. "command" and "maxCompression" have two rows each, one keeping the text and one the
// number for it, so both fields are filled from a single JSON member. The empty element ends the
// table.
const TkStructElement commands[] = {
    kitText(&T30Command::commandText, "command", TK_MANDATORY,
            "\"faxSend\", \"faxReceive\", \"faxUserAbort\"; \"faxSendPoll\" and \"faxReceivePoll\" are accepted and "
            "start nothing"),
    kitEnum(&T30Command::command, "command", kCommandWords, "", nullptr),
    kitText(&T30Command::channelName, "channelName", TK_MANDATORY,
            "the channel the job runs on; it may not have served a job before"),
    kitText(&T30Command::imagePath, "imagePath", TK_MANDATORY,
            "the folder of the page file to send, of the received files and of the documents of a binary file "
            "transfer (may not be empty)"),
    kitText(&T30Command::bffFile, "bffFile", TK_OPTIONAL,
            "the page file in imagePath: send: the file to send; receive: the file to write (a name is generated "
            "when empty; an absolute name or one with a \"..\" component is refused), created or truncated, with "
            "the PDF beside it named with \".pdf\" in place of a final \".bff\"; the statuses name the file "
            "(\"bffFile\")"),
    kitText(&T30Command::jobId, "jobId", TK_MANDATORY, KIT_DOC_JOB_ID),
    kitInt(&T30Command::bps, "bps", TK_OPTIONAL, 14400, "the highest modem rate offered or accepted (bit/s)"),
    kitBool(&T30Command::coding2D, "coding2D", TK_OPTIONAL, 1, "1: two-dimensional coding (T.4 MR) may be used"),
    kitText(&T30Command::maxCompressionText, "maxCompression", TK_OPTIONAL, "T.6-MMR",
            "send: the best page coding the job may choose: \"T.4-MH\", \"T.4-MR\" or \"T.6-MMR\" (\"T.434-NGDX\", "
            "\"T.434-NGDX-SEC\" and \"T.434-NGDX-SEC-AUTH\" are taken as \"T.6-MMR\"; binary file transfer is "
            "chosen by enableBft); receive: not used, the job offers what coding2D and ecm allow"),
    kitEnum(&T30Command::maxCompression, "maxCompression", kCompressionWords, "T.6-MMR", nullptr),
    kitText(&T30Command::csid, "csid", TK_OPTIONAL, "our identification (CSI/TSI), at most 20 characters sent"),
    kitBool(&T30Command::ecm, "ecm", TK_OPTIONAL, 1, "1: error correction mode may be used"),
    kitBool(&T30Command::enableBft, "enableBft", TK_OPTIONAL, 0, "1: binary file transfer may be used"),
    voiceChannels(&T30Command::highspeedVoiceChannels, "highspeedVoiceChannels",
                  "T.38: speed-up of the data after the first training, in equivalent voice channels (0: none); "
                  "blocks carry it to the driver as 100000 per voice channel in a 32-bit number, hence the limit"),
    voiceChannels(&T30Command::tcfVoiceChannels, "tcfVoiceChannels",
                  "T.38: speed-up of the training check, in equivalent voice channels (only with "
                  "highspeedVoiceChannels; 0: none), limited as highspeedVoiceChannels"),
    kitBool(&T30Command::fineResolution, "fineResolution", TK_OPTIONAL, 1,
            "1: fine resolution (7.7 lines/mm) may be used"),
    kitInt(&T30Command::header, "header", TK_OPTIONAL, 1,
           "the header line mode of sent pages (1: each sent page gets a header line)"),
    kitText(&T30Command::infoText, "infoText", TK_OPTIONAL, "the text of the header line"),
    kitText(&T30Command::infoTime, "infoTime", TK_OPTIONAL, "the time shown in the header line"),
    kitBool(&T30Command::logo, "logo", TK_OPTIONAL, 1, "accepted and not used"),
    kitInt(&T30Command::totalPages, "totalPages", TK_OPTIONAL, "the pages announced in the header line (0: counted)"),
    kitInt(&T30Command::startPage, "startPage", TK_OPTIONAL, 1, "the number of the first page in the header line"),
    kitInt(&T30Command::debugRTP, "debugRTP", TK_OPTIONAL, KIT_DOC_RTP_LEVEL),
    kitInt(&T30Command::debugModem, "debugModem", TK_OPTIONAL, KIT_DOC_MODEM_LEVEL),
    kitInt(&T30Command::debugChannel, "debugChannel", TK_OPTIONAL, KIT_DOC_CHANNEL_LEVEL),
    kitInt(&T30Command::debugT30, "debugT30", TK_OPTIONAL, "log level of the T.30 protocol for this job"),
    kitInt(&T30Command::debugT4, "debugT4", TK_OPTIONAL, "log level of the page coding for this job"),
    kitInt(&T30Command::debugT38, "debugT38", TK_OPTIONAL, "log level of the T.38 driver for this job"),
    kitInt(&T30Command::ecmDiscardPercentage, "ecmDiscardPercentage", TK_OPTIONAL,
           "accepted and not used (the runtime parameter EcmDiscardPercentage drops sent ECM frames in tests)"),
    kitText(&T30Command::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_CMD_ID),
    kitArray(&T30Command::pdfFiles, &T30Command::pdfFilesCount, "pdfFiles", docDetails, T30_MAX_DOCS,
             "documents sent as files, each an object of the table below"),
    kitText(&T30Command::localCertificate, "localCertificate", TK_OPTIONAL, "our certificate for secure fax"),
    kitEncrypted(&T30Command::localPrivateRsaKey, "localPrivateRsaKey", "our RSA private key for secure fax"),
    kitEncrypted(&T30Command::localPrivateRsaKeyPassword, "localPrivateRsaKeyPassword", "the password of that key"),
    kitText(&T30Command::certificateOfRootCA, "certificateOfRootCA", TK_OPTIONAL,
            "the root CA that signs the far end's certificate"),
    kitInt(&T30Command::securityMode, "securityMode", TK_OPTIONAL,
           "0: no secure fax; other modes need the certificate, key, root CA or number"),
    kitText(&T30Command::remotePartyNumber, "remotePartyNumber", TK_OPTIONAL,
            "the far end's number, checked in secure fax"),
    TkStructElement{},
};

// The status, errorText and bffFile rows refer to pointers, not to text held in the record, so
// what they point at must stay valid until kitSendStatus returns. The members the example shows
// with empty text, such as "speed", are mandatory rows; an optional one like cmdId is left out
// when empty, as in the last status of the example.
const TkStructElement status[] = {
    kitTextPtr(&T30Status::status, "status", TK_MANDATORY, "what happened (see the list below)"),
    kitTextPtr(&T30Status::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&T30Status::channelName, "channelName", TK_MANDATORY, "the job's channel"),
    kitText(&T30Status::startTime, "startTime", TK_MANDATORY,
            "when the job started (\"YYYY-MM-DDThh:mm:ss.uuuuuuZ\", UTC; empty before)"),
    kitInt(&T30Status::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&T30Status::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_STATUS_CMD_ID),
    kitText(&T30Status::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    kitBool(&T30Status::ecm, "ecm", TK_MANDATORY, 0, "1: error correction mode is in use"),
    kitBool(&T30Status::bft, "bft", TK_MANDATORY, 0, "1: binary file transfer is in use"),
    kitBool(&T30Status::fineResolution, "fineResolution", TK_MANDATORY, 1, "1: fine resolution is in use"),
    kitText(&T30Status::compression, "compression", TK_MANDATORY,
            "the page coding in use (\"T.4-MH\", \"T.4-MR\", \"T.6-MMR\" or a T.434 coding; empty before DIS or "
            "DCS)"),
    kitText(&T30Status::speed, "speed", TK_MANDATORY,
            "the modem and rate chosen for the pages, as \"V17_14400\" (a send job chooses at DIS, a receive job "
            "learns it from DCS; a fallback changes it); empty before"),
    kitInt(&T30Status::pagesCompleted, "pagesCompleted", TK_MANDATORY, "pages sent or received so far"),
    kitText(&T30Status::remoteCsid, "remoteCsid", TK_MANDATORY,
            "the far end's identification (printable ASCII; other bytes as \"?\")"),
    kitInt(&T30Status::ecmTotalBlocks, "ecmTotalBlocks", TK_MANDATORY,
           "ECM frames of the blocks sent or received so far (frames sent again not counted)"),
    kitInt(&T30Status::ecmErrorBlocks, "ecmErrorBlocks", TK_MANDATORY, "ECM blocks with errors"),
    kitInt(&T30Status::ecmRetransmissions, "ecmRetransmissions", TK_MANDATORY, "ECM frames sent again"),
    kitInt(&T30Status::nonEcmLineErrorPercentage, "nonEcmLineErrorPercentage", TK_MANDATORY, "always 0"),
    kitInt(&T30Status::v21TimeoutCount, "v21TimeoutCount", TK_MANDATORY, "always 0"),
    kitTextPtr(&T30Status::bffFile, "bffFile", TK_OPTIONAL,
               "the page file's name without its folder: the command's \"bffFile\", or the name generated for a "
               "reception; absent before the job has a page file and in a binary file transfer"),
    kitArray(&T30Status::pdfFiles, &T30Status::pdfFilesCount, "pdfFiles", docDetails, T30_MAX_DOCS,
             "the documents received as files, each an object of the table above"),
    TkStructElement{},
};

// The pdfFiles element table is listed once although both the command and the status use it, which
// is why their descriptions speak of the table below and the table above. The row of null pointers
// ends the list.
const TkNamedTable kTables[] = {
    {"T.30 command", commands},
    {"T.30 pdfFiles element", docDetails},
    {"T.30 status", status},
    {nullptr, nullptr},
};


// These rows describe the statuses and do not drive them: what is sent is decided where
// sendT30Status is called. A change to when a status or error text is sent therefore needs its row
// changed here by hand. One status may stand in several rows with different error texts, and the
// empty row ends the list.
const TkStatusRow kStatusRows[] = {
    // Every job
    {.statuses = {kT30Idle},
     .errorTexts = {kT30ErrParse},
     .when = "the command does not decode (a member missing, unknown, of the wrong type, out of its range or too "
             "long), \"imagePath\" is empty, or a receive job's \"bffFile\" is absolute or holds a \"..\" component"},
    {.statuses = {kT30Idle},
     .errorTexts = {KIT_ERR_NO_CHANNEL},
     .when = "no channel of that name, or the channel serves or served a job"},
    {.statuses = {kT30Idle},
     .errorTexts = {kT30ErrCrypto},
     .when = "\"securityMode\" needs a certificate, key, root CA or number that is missing; DCN, then \"105 "
             "OPERATION FINISHED\""},
    {.statuses = {kT30Idle}, .errorTexts = {""}, .when = "\"faxUserAbort\"; the job ends without DCN"},
    {.statuses = {kT30Finished},
     .errorTexts = {""},
     .when = "the job has ended: the last status of every job that ran, after its final status (and after our "
             "DCN went out, when one is sent)"},
    // A send job
    {.statuses = {kT30TxCng},
     .errorTexts = {kT30ErrNoAnswer},
     .when = "a send job got no answer; DCN, then \"105 OPERATION FINISHED\""},
    {.statuses = {kT30RxCed, kT30RxV21Preamble, kT30RxDis},
     .errorTexts = {""},
     .when = "a send job heard the answer tone, the answerer's V.21 and its DIS"},
    {.statuses = {kT30RxCed}, .errorTexts = {kT30ErrNoAnswer}, .when = "V.21 began but no DIS came before T1"},
    {.statuses = {kT30TxPage}, .errorTexts = {""}, .when = "each page (or T.434 block) of a send job starts"},
    {.statuses = {kT30TxEndOk},
     .errorTexts = {""},
     .when = "the last page was confirmed (MCF, or RTP/PIP); DCN, then \"105 OPERATION FINISHED\""},
    {.statuses = {kT30TxEndError},
     .errorTexts = {kT30ErrTraining},
     .when = "FTT at 2400 bit/s, or no answer to the fourth DCS"},
    {.statuses = {kT30TxEndError}, .errorTexts = {kT30ErrTimeout}, .when = "T1 during the training"},
    {.statuses = {kT30TxEndError},
     .errorTexts = {kT30ErrNoPages},
     .when = "no (next) page, an encoding error, or the page worker gave nothing within 3 s"},
    {.statuses = {kT30TxEndError}, .errorTexts = {kT30ErrEcmRetries}, .when = "a fourth PPR of a block at 2400 bit/s"},
    {.statuses = {kT30TxPage},
     .errorTexts = {kT30ErrRetries},
     .when = "MPS/EOP, PPS or CTC sent four times without an answer"},
    {.statuses = {kT30TxPage}, .errorTexts = {kT30ErrRnr}, .when = "the receiver stayed not ready for 60 s"},
    {.statuses = {kT30TxPage},
     .errorTexts = {kT30ErrDcn},
     .when = "the peer's DCN; \"105 OPERATION FINISHED\" follows without our DCN"},
    {.statuses = {kT30TxPage},
     .errorTexts = {kT30ErrPageBad},
     .when = "RTN or PIN: the job ends, the page is not sent again"},
    {.statuses = {kT30TxPage},
     .errorTexts = {kT30ErrNoPages},
     .when = "the BFF file cannot be opened; \"105 OPERATION FINISHED\" follows without DCN"},
    // A receive job
    {.statuses = {kT30TxCed, kT30TxV21Preamble},
     .errorTexts = {""},
     .when = "a receive job sends CED, then CSI and DIS"},
    {.statuses = {kT30RxCng}, .errorTexts = {""}, .when = "a receive job heard the caller's CNG while it waits for DCS"},
    {.statuses = {kT30RxDcs},
     .errorTexts = {""},
     .when = "the caller's DCS arrived; one with a rate code we do not know is answered with FTT"},
    {.statuses = {kT30RxDcs},
     .errorTexts = {kT30ErrRxFile},
     .when = "the BFF file (\"bffFile\" in \"imagePath\", else a generated \"doc-....bff\") or the PDF beside it "
             "cannot be made: a regular file at the name is truncated, but a symbolic link there, or at a folder "
             "below \"imagePath\", is never followed, and a folder, FIFO or device is refused, as is any file at a "
             "generated name; DCN once the caller's training is over, then \"105 OPERATION FINISHED\""},
    {.statuses = {kT30RxTcf, kT30RxPage},
     .errorTexts = {""},
     .when = "the training check starts / page data starts (again for each ECM block)"},
    {.statuses = {kT30RxEndOk},
     .errorTexts = {""},
     .when = "the last page was confirmed; \"pagesCompleted\" counts the pages stored and confirmed"},
    {.statuses = {kT30RxPageError},
     .errorTexts = {kT30ErrPageBad},
     .when = "a page without ECM failed its check (error lines, no RTC, not stored): RTN"},
    {.statuses = {kT30RxEndError},
     .errorTexts = {kT30ErrTimeout},
     .when = "no DCS (T1, six DIS, or the caller's DCN), or no training after it"},
    {.statuses = {kT30RxEndError},
     .errorTexts = {kT30ErrPageBad},
     .when = "an ECM page that is bad or not stored, a block out of order, no page data (T2, ECM block timer): DCN"},
    {.statuses = {kT30RxPage, kT30TxPage},
     .errorTexts = {kT30ErrDcn},
     .when = "the caller hung up instead of its post-page command (with or without ECM), or repeated, a "
             "fourth time, an MPS that our MCF answered (\"204 TX PAGE\")"},
    // Secure fax: the certificates go by binary file transfer, in the other direction
    {.statuses = {kT30TxPoll, kT30TxPollEndOk},
     .errorTexts = {""},
     .when = "a receive job polled (DTC) for its certificate sends it: each block starts / the last was "
             "confirmed, then it sends DIS again and waits for the caller's DCS"},
    {.statuses = {kT30RxPoll, kT30RxPollEndOk},
     .errorTexts = {""},
     .when = "a send job fetches the receiver's certificate after its DIS: the data starts / it was received, "
             "then the send goes on"},
    {.statuses = {kT30RxPollEndError},
     .errorTexts = {kT30ErrTimeout, kT30ErrPageBad},
     .when = "the fetch failed where a receive job would end with \"307 RX END ERROR\""},
    {},
};

// No comma stands between the macro call and KIT_ERR_NO_CHANNEL, so each text that T30_TEXTS lists
// must bring its own trailing comma. Without it neighbouring literals would be joined into one
// string.
const char *const kTexts[] = {T30_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

// The keys of the runtime parameter file that readRuntimeParams reads, for the reference.
const TkRuntimeParamDoc kRuntimeParams[] = {
    {"MaxConsecutiveErrors", "integer, 0 to 20 (others are ignored)", "5",
     "a received page without ECM is bad (RTN) when more consecutive lines than this (twice as many at fine "
     "resolution) have errors"},
    {"MaxErrorPercentage", "integer, 0 to 20 (others are ignored)", "5",
     "a received page without ECM is bad (RTN) when more than this percentage of its lines have errors"},
    {"pprDropCount", "integer, 0 to 20 (others are ignored)", "0",
     "tests: this many PPRs of a receive job are sent broken (one octet), so that the sender repeats its PPS"},
    {"EcmDiscardPercentage", "integer", "0",
     "tests: a send job leaves out about this percentage of its ECM frames, chosen at random"},
    {"SuppressFirstMcf", "integer", "0",
     "tests: not 0: a send job ignores the first MCF of an ECM page and waits for it again (T4)"},
    {"forceBadPage", "integer", "0", "tests: the sent page of this number (from 1) is damaged in about ten places"},
    {"BftRxDumpPath", "text, a folder", "none",
     "binary file transfer: the T.434 data sent and received is also written into this folder"},
    {"BftTxFilePath", "text, a folder", "none",
     "read and logged when a job is made; the first command's \"imagePath\" takes its place"},
    {"BftRxFilePath", "text, a folder", "none", "read and logged when a job is made; not used"},
    {"LocalCertificateFile", "text, a file", "none",
     "read (below 8 KiB) when a job is made; the first command's \"localCertificate\" takes its place"},
    {"CertificateChain", "text, a file", "none",
     "read (below 8 KiB) when a job is made; the first command's \"certificateOfRootCA\" takes its place"},
    {},
};

// The example follows t30Cmd step by step. The first "faxUserAbort" lacks "channelName", so
// decoding fails, the status shows an empty channel name and the job is marked finished but kept.
// The second one is whole and still gets its "100 IDLE", because t30Cmd tests for an abort before
// it looks at whether the job had already ended. Changes to that order or to the status members
// must be carried over into this text.
const TkLayerNotes kNotes = {
    .intro = R"doc(Fax jobs, one on a channel ("g.711-" or "t.38-udptl"). A send job sends the pages of a BFF file
("imagePath" and "bffFile" name it; `Tarvik-pages` makes one from PDF, TIFF, PNG or PBM); a receive
job writes the pages it receives to a BFF file in "imagePath" and a PDF/A-1b document beside it.
Booleans are JSON numbers, 0 or 1; any other integer is taken as 1, and true and false are refused.
A member not listed is refused.
Every command of a job is decoded with the table below, "faxUserAbort" too: it needs
"channelName", "imagePath" and "maxCompression" as the others do (their values are not used, and
its status names its "channelName"); without them it is refused with "409 Command parsing error".
A refused command of a job that never started ends that job; a refused command of a running job
stops it, and the next command (a whole "faxUserAbort", say) ends it.

Some statuses come more than once, and a status equal to the one before says nothing new (the
demo's script shows it once). Over a G.711 channel ("g.711-rtp", the loop) a send job reports
"202 RX V21 PREAMBLE" twice in a row when it hears the answerer's V.21 start (once over T.38,
where the flags announce it), and a receive job "304 RX TCF" twice, as the line's detector reports
the training's start twice. A receive job also reports "303 RX DCS" and "304 RX TCF" again for
each training the caller repeats (after FTT, or when it missed our CFR), and "305 RX PAGE" for
each page and each ECM block.
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"fax1","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"fax1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"faxReceive","jobId":"r1","channelName":"fax1","imagePath":".","maxCompression":"T.6-MMR","cmdId":"rx1"}
< {"status":"300 TX CED","errorText":"","channelName":"fax1","startTime":"2026-12-15T19:33:10.770149Z","duration":0,"cmdId":"rx1","jobId":"r1","ecm":0,"bft":0,"fineResolution":1,"compression":"","speed":"","pagesCompleted":0,"remoteCsid":"","ecmTotalBlocks":0,"ecmErrorBlocks":0,"ecmRetransmissions":0,"nonEcmLineErrorPercentage":0,"v21TimeoutCount":0,"processId":"P1"}
> {"command":"faxUserAbort","jobId":"r1","cmdId":"abort1"}
< {"status":"100 IDLE","errorText":"409 Command parsing error","channelName":"","startTime":"2026-12-15T19:33:10.770149Z","duration":0,"cmdId":"abort1","jobId":"r1","ecm":0,"bft":0,"fineResolution":1,"compression":"","speed":"","pagesCompleted":0,"remoteCsid":"","ecmTotalBlocks":0,"ecmErrorBlocks":0,"ecmRetransmissions":0,"nonEcmLineErrorPercentage":0,"v21TimeoutCount":0,"processId":"P1"}
> {"command":"faxUserAbort","jobId":"r1","channelName":"fax1","imagePath":".","maxCompression":"T.6-MMR","cmdId":"abort2"}
< {"status":"100 IDLE","errorText":"","channelName":"fax1","startTime":"2026-12-15T19:33:10.770149Z","duration":0,"cmdId":"abort2","jobId":"r1","ecm":0,"bft":0,"fineResolution":1,"compression":"","speed":"","pagesCompleted":0,"remoteCsid":"","ecmTotalBlocks":0,"ecmErrorBlocks":0,"ecmRetransmissions":0,"nonEcmLineErrorPercentage":0,"v21TimeoutCount":0,"processId":"P1"}
> {"command":"faxSend","jobId":"s1","channelName":"nosuch","imagePath":".","bffFile":"pages.bff","maxCompression":"T.6-MMR"}
< {"status":"100 IDLE","errorText":"400 Cannot create channel","channelName":"nosuch","startTime":"","duration":0,"jobId":"s1","ecm":0,"bft":0,"fineResolution":1,"compression":"","speed":"","pagesCompleted":0,"remoteCsid":"","ecmTotalBlocks":0,"ecmErrorBlocks":0,"ecmRetransmissions":0,"nonEcmLineErrorPercentage":0,"v21TimeoutCount":0,"processId":"P1"}
)doc",
    .texts = kTexts,
    .runtimeParams = kRuntimeParams,
};

// ---- runtime parameters ----

// A whole decimal number (leading part, as atoi reads it) of 0 to 20 into *out; other values
// leave *out alone.
void takeSmallInt(const char *value, int32_t *out) {
    // "12 lines" gives 12, while a text without a leading number gives 0, which is in range and is
    // stored. "25" and "-3" change nothing.
    const int n = atoi(value);
    if (n >= 0 && n <= 20) *out = n;
}

// Reads a whole file below `room` bytes into text; its size, or -1 (also for an empty file).
int readTextFile(const char *path, char *text, size_t room) {
    // Binary mode keeps the size found by seeking equal to the number of bytes read. When the file
    // cannot be opened the function returns at once and leaves text as it was, unlike the later
    // failures, which empty it.
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return -1;
    long size = -1;
    // size stays -1 when seeking fails, and ftell reports its own failure as -1 too, so the one
    // test size > 0 below covers both as well as the empty file.
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    int result = -1;
    // The size must be strictly below room because the closing zero needs a byte: with room for
    // 8192 bytes the longest accepted file has 8191. The positive test comes first, so the casts
    // to size_t never see a negative number. A short read counts as a failure.
    if (size > 0 && static_cast<size_t>(size) < room && fseek(f, 0, SEEK_SET) == 0 &&
        fread(text, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)) {
        text[size] = '\0';
        result = static_cast<int>(size);
    }
    fclose(f);
    // A short read may have left part of the file in text without a closing zero, so the text is
    // emptied and a caller cannot take the fragment for a certificate.
    if (result < 0) text[0] = '\0';
    return result;
}

// Runs once for each instance, from t30Alloc, and writes over the defaults set there. Values it
// puts into t->command last only until the first request is decoded, whereas those in the instance
// itself hold for the whole job.
void readRuntimeParams(T30Instance *t) {
    struct IntParam {
        const char *key;
        int32_t T30Instance::*field;
        // Chooses between takeSmallInt, which ignores a value outside 0 to 20, and a plain atoi
        // that stores whatever number it reads, a negative one included.
        bool small;  // 0 to 20 only
    };
    // Pairs each key with the instance field it fills, so another integer parameter needs only a
    // row here and one in kRuntimeParams, which documents the keys but is not read by this loop.
    const IntParam ints[] = {
        {"MaxConsecutiveErrors", &T30Instance::maxConsecutiveErrors, true},
        {"MaxErrorPercentage", &T30Instance::maxErrorPercentage, true},
        {"pprDropCount", &T30Instance::pprDropCount, true},
        {"EcmDiscardPercentage", &T30Instance::ecmDiscardPercentage, false},
        {"SuppressFirstMcf", &T30Instance::suppressFirstMcf, false},
        {"forceBadPage", &T30Instance::forceBadPage, false},
    };
    for (const IntParam &p : ints) {
        const char *value = tkGetRuntimeParam(p.key);
        // A key that is not set leaves the field at its value from t30Alloc: 5 for the two error
        // limits and 0 for the others.
        if (value == nullptr) continue;
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter '%s' '%s'", p.key, value);
        if (p.small)
            takeSmallInt(value, &(t->*p.field));
        else
            t->*p.field = atoi(value);
    }
    // srand sets the one random sequence of the whole process, so it is touched only when frames
    // are to be left out. The seed counts in seconds: two instances made within the same second
    // start the sequence at the same point.
    if (t->ecmDiscardPercentage > 0) srand(static_cast<unsigned>(time(nullptr)));
    if (const char *value = tkGetRuntimeParam("BftRxDumpPath")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftRxDumpPath' '%s'", value);
        t->bftRxDumpPath = value;
    }
    if (const char *value = tkGetRuntimeParam("BftTxFilePath")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftTxFilePath' '%s'", value);
        // Fills the command's own field, which lasts until t30Cmd decodes a request; "imagePath"
        // is mandatory there, so this folder does not serve as a default for a command that omits
        // it.
        strncpy4(t->command.imagePath, sizeof t->command.imagePath, value, 0);
    }
    if (const char *value = tkGetRuntimeParam("BftRxFilePath"))
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftRxFilePath' '%s'", value);
    if (const char *value = tkGetRuntimeParam("LocalCertificateFile")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'MyCertificateFile' '%s'", value);
        // readTextFile gives -1 for an empty file too, so that is reported like an unreadable one.
        // A failure here is only logged and the instance is still made; whether a missing
        // certificate matters is decided later by cryptoDecision.
        if (readTextFile(value, t->command.localCertificate, sizeof t->command.localCertificate) <= 0)
            tkLog(nullptr, TK_LOG_LAYER, 2, "Certificate file '%s' could not be loaded", value);
    }
    if (const char *value = tkGetRuntimeParam("CertificateChain")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'CertificateChain' '%s'", value);
        if (readTextFile(value, t->command.certificateOfRootCA, sizeof t->command.certificateOfRootCA) <= 0)
            tkLog(nullptr, TK_LOG_LAYER, 2, "Certificate chain file '%s' could not be loaded", value);
    }
}

// ---- helpers ----

// Why a received file of this name would not lie in imagePath, or NULL when it does. A name
// with folders ("sub/x.bff") stays inside; any ".." component is refused, even one that a
// folder before it cancels, since that folder may be a link elsewhere.
const char *outsideImagePath(const char *bffFile) {
    // The text returned is a reason for the log, and nullptr means the name is accepted. An empty
    // name passes, as the loop does not run, which lets a receive job go on with a generated name.
    if (bffFile[0] == '/') return "an absolute name";
    // Walks the name one component at a time. "sub/x.bff" gives "sub" and "x.bff" and passes,
    // while "a/../b" is refused at its second component.
    for (const char *part = bffFile; *part != '\0';) {
        const char *end = strchr(part, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        // Comparing the whole component, not searching for two dots, lets names such as "..x" or
        // "a..b" through.
        if (length == 2 && part[0] == '.' && part[1] == '.') return "a \"..\" component leaves imagePath";
        // Stepping over the component and then over all slashes after it means "a//b" yields no
        // empty component and "a/" ends the loop. When no slash was left, length reaches the
        // closing zero and the loop ends too.
        part += length;
        while (*part == '/') part++;
    }
    return nullptr;
}

// Releases the texts inside each document first and the array second, since the elements are
// reached only through the array. Afterwards pointer and count are both reset, so the record can
// be used again and a second call finds nothing to release; sendT30Status relies on that by
// calling it for every status outside binary file transfer.
void freeStatusDocs(T30Status *s) {
    for (int i = 0; i < s->pdfFilesCount && s->pdfFiles != nullptr; i++)
        tkStructFreeElements(&s->pdfFiles[i], docDetails, nullptr, nullptr);
    MY_FREE(s->pdfFiles);
    s->pdfFiles = nullptr;
    s->pdfFilesCount = 0;
}

// ---- the layer's operations ----

void *t30Alloc() {
    // The zeroed memory carries meaning: an empty jobId marks a job that has not started, and a
    // null channel one that is not bound. t30Cmd and t30Free test for both, so a member that must
    // not start at zero has to be set below.
    auto *t = static_cast<T30Instance *>(MY_CALLOC(1, sizeof(T30Instance)));
    if (t == nullptr) return nullptr;
    // The command's defaults are the `commands` table's: every command starts from them.
    t->maxConsecutiveErrors = 5;
    t->maxErrorPercentage = 5;
    t->status.fineResolution = 1;
    initRxEcm(t);
    // Comes after the defaults above, so that values from the parameter file replace them. In the
    // other order the two limits would always go back to 5.
    readRuntimeParams(t);
    return t;
}

// Takes down an instance in any state, including one that was never bound or whose command was
// refused. The log line reads the command, so it stands before the command is released.
void t30Free(void *instance) {
    auto *t = static_cast<T30Instance *>(instance);
    if (t == nullptr) return;
    tkLog(nullptr, TK_LOG_LAYER, 0, "###*** t30Free channel '%s'", t->command.channelName);
    // channel is set only once binding has succeeded, so a job refused by t30PrepareChannel ends
    // no session on a channel that may be serving another job.
    if (t->channel != nullptr) {
        (void)tkEndSession(t->channel, t);
        t->channel = nullptr;
    }
    // The workers are given the whole instance, so they go before the command, the documents and
    // the instance itself are released.
    t30DestroyWorkers(t);
    MY_FREE(t->session.remoteCertificate);
    tkStructFreeElements(&t->command, commands, nullptr, nullptr);  // and wipes the key
    freeStatusDocs(&t->status);
    MY_FREE(t);
}

// Handles the first request of a job and all later ones alike. The return value tells the layer's
// caller what becomes of the instance: TK_LAYER_FINISHED ends it, TK_LAYER_KEEP leaves it running,
// and TK_LAYER_KEEP_AFTER_ERROR keeps a job whose request was refused.
int t30Cmd(void *instance, cJSON *request) {
    auto *t = static_cast<T30Instance *>(instance);
    // The record still holds what the previous request allocated, or the values from t30Alloc.
    // Decoding over it without this call would lose the only pointers to that memory.
    tkStructFreeElements(&t->command, commands, tkLog, t->channel);
    // Records whether the job was over before this request. A running job that gets a refused
    // command passes here with 0 and is marked finished below; its next valid command finds 1 here
    // and ends the job.
    const int32_t endedBefore = t->state == T30_ST_OPERATION_FINISHED;
    if (tkJsonToStruct(&t->command, commands, request, 1, tkLog, t->channel) != TK_JSON_OK) {
        // Name the job the request names, so the signalling side can tell which one failed.
        tkRequestCopyText(request, "jobId", t->status.jobId, sizeof t->status.jobId);
        // Read from the raw request because the decoded command cannot be relied on after a
        // failure. A member the request does not have leads to an empty name in the status, as the
        // example in kNotes shows for "channelName".
        tkRequestCopyText(request, "channelName", t->status.channelName, sizeof t->status.channelName);
        tkRequestCopyText(request, "cmdId", t->status.cmdId, sizeof t->status.cmdId);
        sendT30Status(t, kT30Idle, kT30ErrParse);
        // Marks the job as over, so that the next valid command that is not an abort ends it
        // without reaching t30sm.
        t->state = T30_ST_OPERATION_FINISHED;
        // A job that never started has no name, so no later request could reach and end it: it
        // ends now instead of staying until the control connection closes.
        if (t->jobId[0] == '\0') return TK_LAYER_FINISHED;
        return TK_LAYER_KEEP_AFTER_ERROR;
    }
    // The status record keeps its own copies, so statuses sent much later, from modem or timer
    // events, still name the job. cmdId is that of the latest command, not of the one that started
    // the job.
    strncpy4(t->status.channelName, sizeof t->status.channelName, t->command.channelName, 0);
    strncpy4(t->status.jobId, sizeof t->status.jobId, t->command.jobId, 0);
    strncpy4(t->status.cmdId, sizeof t->status.cmdId, t->command.cmdId, 0);

    const T30Command &c = t->command;
    // The call on the left always runs, so the levels are stored in the instance even before there
    // is a channel. In that case t30PrepareChannel passes them on when it binds; here they go to
    // the channel directly, and only if the call reports non-zero.
    if (kitTakeLogLevels(t->logLevels, c.debugRTP, c.debugModem, c.debugChannel, c.debugT30, c.debugT38, c.debugT4) &&
        t->channel != nullptr)
        tkSetLogLevels(t->channel, t->logLevels);

    // Tested before endedBefore, so an abort is answered with its own "100 IDLE" even when a
    // refused command had already ended the job. The state machine is not asked, which is why no
    // DCN goes out.
    if (t->command.command == T30_CMD_USER_ABORT) {
        t30Log(t, 1, "Command User abort");
        sendT30Status(t, kT30Idle, "");
        t->state = T30_ST_IDLE;
        return TK_LAYER_FINISHED;
    }
    // A job that ended after a refused command ends with the next one, without a status.
    if (endedBefore) return TK_LAYER_FINISHED;
    // The command number enters t30sm in the same argument as modem and timer events, so the
    // command values must stay apart from the ranges that start at TK_EVENT_TX_BASE and
    // TK_EVENT_TIMER_BASE.
    if (t30sm(t, t->command.command) < 0) return TK_LAYER_FINISHED;
    // The poll requests start nothing: an instance still idle and unbound has no name, so no
    // later request could reach it, and keeping it would only hold its memory until the
    // control connection ends.
    return t->state == T30_ST_IDLE && t->channel == nullptr ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

// A pull asks for nothing here and is dropped before it reaches the log or the state machine. Any
// other transmit event is logged as an underrun and handed on, shifted by TK_EVENT_TX_BASE so that
// t30sm can tell it from a command or a timer.
int t30TxMdmEvent(void *instance, TkChannel *, int event) {
    auto *t = static_cast<T30Instance *>(instance);
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    t30Log(t, 2, "TxMdmEvent UNDERRUN");
    return t30sm(t, TK_EVENT_TX_BASE + event) < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

// Lends the received block to the state machine through the instance: rxBuffer, rxData, rxLen and
// rxSignal are set before t30sm runs, and the buffer fields are valid only during that call.
// Anything needed later has to be copied out by then.
int t30RxMdmEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *block) {
    auto *t = static_cast<T30Instance *>(instance);
    // Stays 0 when the event brings no block, so t30sm sees a null rxData together with a length
    // of 0.
    int fill = 0;
    t->rxBuffer = block;
    t->rxData = block != nullptr ? tkDataBufferGetRdAddress(block, &fill) : nullptr;
    t->rxLen = fill;
    // One 64-bit event carries two things: the signal, kept in the instance, and the number, which
    // alone is passed to t30sm as its event.
    t->rxSignal = tkRxEventSignal(event);
    kitLogRxEvent(t->channel, event, block);
    // The result is held back, not returned at once, because the block has to be released whether
    // the job goes on or ends.
    const int result = t30sm(t, tkRxEventNumber(event));
    if (block != nullptr) tkDataBufferFree(block);
    // The instance is still written to here, so t30sm must leave it allocated even when it returns
    // a negative result. Clearing the fields keeps a later command or timer event from reading a
    // block that was given back.
    t->rxBuffer = nullptr;
    t->rxData = nullptr;
    t->rxLen = 0;
    return result < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

// The timer's id is added to TK_EVENT_TIMER_BASE, so timer 2 arrives in t30sm as base plus 2. Ids
// must stay small enough not to run into another event range.
int t30TimerEvent(void *instance, TkChannel *, int timerId) {
    auto *t = static_cast<T30Instance *>(instance);
    t30Log(t, 2, "Timeout timer T%d", timerId);
    return t30sm(t, TK_EVENT_TIMER_BASE + timerId) < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

// Gives the instance's own jobId, which t30PrepareChannel sets, and not the one in the status
// record, which t30Cmd fills even for a refused request. Until a start is tried the name is
// therefore empty.
const char *t30GetName(void *instance) { return static_cast<T30Instance *>(instance)->jobId; }

}  // namespace

// The callbacks all take the instance that Alloc returned. kitBindChannel is given the address of
// this object, so it has to live as long as any bound channel, which its static storage ensures.
// The command names repeat kCommandWords and must be kept equal to it: one list names the
// requests, the other decodes them.
TkProtocolInterface t30Interface = {
    .name = "T.30",
    .keyName = "jobId",
    .Alloc = t30Alloc,
    .Free = t30Free,
    .Cmd = t30Cmd,
    .TxMdmEvent = t30TxMdmEvent,
    .RxMdmEvent = t30RxMdmEvent,
    .TimerEvent = t30TimerEvent,
    .GetName = t30GetName,
    .commands = {"faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort"},
    .tables = kTables,
    .notes = &kNotes,
};

void t30Log(T30Instance *t, int level, const char *fmt, ...) {
    // Asked first, so that messages nobody wants cost no formatting; the arguments themselves are
    // still evaluated by the caller.
    if (!tkLogWants(t->channel, TK_LOG_LAYER, level)) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 characters is cut and the line still ends with a zero.
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // The finished line goes through "%s" because it may contain text from the far end or from a
    // command, and a percent sign in it would otherwise be read as a format.
    tkLog(t->channel, TK_LOG_LAYER, level, "%s", line);
}

// Checks everything that can refuse the job before binding, so a refusal leaves the channel
// untouched. On each refusal the status has already been sent when -1 is returned, and a caller
// that sent one too would report the failure twice. The order also decides which error is
// reported: an unknown channel comes before an empty folder.
int t30PrepareChannel(T30Instance *t) {
    // Set before the checks, so from here on the instance has a name even if the start is refused.
    strncpy4(t->jobId, sizeof t->jobId, t->command.jobId, 0);
    TkChannel *channel = kitFindChannel(t->command.channelName, 0, KIT_CHANNEL_ANY);
    if (channel == nullptr) {
        sendT30Status(t, kT30Idle, KIT_ERR_NO_CHANNEL);
        return -1;
    }
    // A job without a folder would put received files into the root folder.
    if (t->command.imagePath[0] == '\0') {
        sendT30Status(t, kT30Idle, kT30ErrParse);
        tkLog(nullptr, TK_LOG_LAYER, 0, "Empty imagePath refused for job '%s'", t->command.jobId);
        return -1;
    }
    // Only a receive job creates the file that bffFile names, so only there must the name stay
    // inside imagePath. A send job opens an existing file and is not checked here.
    if (t->command.command == T30_CMD_RECEIVE) {
        if (const char *why = outsideImagePath(t->command.bffFile)) {
            sendT30Status(t, kT30Idle, kT30ErrParse);
            tkLog(nullptr, TK_LOG_LAYER, 0, "bffFile '%s' refused for job '%s': %s", t->command.bffFile,
                  t->command.jobId, why);
            return -1;
        }
    }
    // Finding the channel does not mean it is free, so this second failure is reported with the
    // same text as an unknown channel; only the log tells them apart.
    if (kitBindChannel(channel, &t30Interface, t, t->logLevels, "FAX") != 0) {
        sendT30Status(t, kT30Idle, KIT_ERR_NO_CHANNEL);
        tkLog(nullptr, TK_LOG_LAYER, 0, "Channel '%s' is in use", t->command.channelName);
        return -1;
    }
    // Set only after binding succeeded, since t30Free takes a non-null channel as a session it has
    // to end.
    t->channel = channel;
    // The job's time starts here, so the refusals above go out with an empty "startTime" and a
    // duration of 0, as the last status of the example shows.
    kitClockStart(&t->clock, t->status.startTime, sizeof t->status.startTime);
    t->highspeedVoiceChannels = t->command.highspeedVoiceChannels;
    // The training speed-up counts only together with the data speed-up: with
    // highspeedVoiceChannels 0 and tcfVoiceChannels 10 it becomes 0, with 20 and 10 it stays 10.
    t->tcfVoiceChannels = t->command.highspeedVoiceChannels != 0 ? t->command.tcfVoiceChannels : 0;
    return 0;
}

// Works on the instance's one status record: it refreshes the duration, the documents, the file
// name and the transfer flag, while the other members go out as they were last set. It may be
// called before a channel is bound, as the refusals in t30Cmd and t30PrepareChannel do.
void sendT30Status(T30Instance *t, const char *text, const char *error) {
    T30Status &s = t->status;
    s.duration = kitClockWholeSeconds(&t->clock);
    if (t->session.bftOn) {
        // The documents of a transfer are reported once the document workers give them.
        if (t->command.command == T30_CMD_SEND) t30TxStatusDocs(t);
        if (t->command.command == T30_CMD_RECEIVE) t30RxStatusDocs(t);
        // A binary file transfer reports documents in place of a page file, so no file name goes
        // out even if bffPath is set.
        s.bffFile = nullptr;
        s.bft = 1;
    } else {
        // Drops documents gathered while binary file transfer was on, so that they do not appear
        // in the statuses of ordinary pages.
        freeStatusDocs(&s);
        // name begins as the whole path and moves behind each separator found, so it ends at the
        // last component: "in/sub/a.bff" gives "a.bff", and a path without separators is kept
        // whole.
        const char *name = t->bffPath;
        for (const char *p = t->bffPath; *p != '\0'; p++)
            if (*p == '/' || *p == '\\') name = p + 1;
        // Points into bffPath and owns nothing, so it must not be freed; the cast is needed only
        // because the field is not const. A job without a page file yet sends nullptr, which
        // leaves the member out of the status.
        s.bffFile = t->bffPath[0] != '\0' ? const_cast<char *>(name) : nullptr;
        s.bft = 0;
    }
    (void)kitSendStatus(t->channel, &s, status, text, error, "sendT30Status");
    // The pointer is meant for this one call only. Clearing it keeps the record from holding on to
    // a place inside bffPath, whose content may change between statuses.
    s.bffFile = nullptr;
}

namespace {

// `possible`: both sides can exchange certificates. The security mode says what else the
// exchange needs and whether the job may go on without it.
int cryptoDecision(int possible, const T30Command &c) {
    // Only whether a root CA was given is tested here; its content plays no part in the decision.
    const bool rootCa = c.certificateOfRootCA[0] != '\0';
    switch (c.securityMode) {
    // Mode 0 is the lenient one: certificates are exchanged when both sides can, and otherwise the
    // job goes on without them.
    case 0: return possible ? T30_CRYPTO_EXCHANGE : T30_CRYPTO_NONE;
    // Mode 1 makes the exchange a condition: if it is not possible, the job is refused and does
    // not continue unprotected.
    case 1: return possible ? T30_CRYPTO_EXCHANGE : T30_CRYPTO_REFUSED;
    // Mode 2 also needs the root CA. With a certificate and key but no root CA, mode 1 gives an
    // exchange and mode 2 a refusal.
    case 2: return possible && rootCa ? T30_CRYPTO_EXCHANGE : T30_CRYPTO_REFUSED;
    // Mode 4 turns the exchange off even when both sides could do it.
    case 4: return T30_CRYPTO_NONE;
    // Takes mode 3 and every number not listed, negative ones included, so an unknown mode gets
    // the strictest rule and not the most lenient. Here the far end's number must be given too; it
    // is only tested for being present, not compared.
    default:
        return possible && rootCa && c.remotePartyNumber[0] != '\0' ? T30_CRYPTO_EXCHANGE : T30_CRYPTO_REFUSED;
    }
}

}  // namespace

int getTxCryptoMode(const T30Instance *t) {
    const T30Command &c = t->command;
    // Depends on two things settled during the call, that binary file transfer is on and that the
    // far end is pollable. Asked before those are known, base is 0 and modes 1, 2 and 3 come out
    // as refused, so the call has to wait for them.
    const int base = t->session.bftOn && t->remote.pollable && c.localCertificate[0] != '\0' &&
                     c.localPrivateRsaKey[0] != '\0';
    return cryptoDecision(base, c);
}

int getRxCryptoMode(const T30Instance *t) {
    const T30Command &c = t->command;
    // Uses only our own command, with error correction allowed in place of the transmit side's two
    // session conditions, so the answer does not depend on what the far end has announced.
    const int base = c.ecm && c.localCertificate[0] != '\0' && c.localPrivateRsaKey[0] != '\0';
    return cryptoDecision(base, c);
}

// Changes the text in place, byte by byte, keeping the range from space (0x20) to tilde (0x7e).
// The length stays the same: a letter coded as two UTF-8 bytes becomes two question marks.
void t30FilterIdentity(char *text) {
    for (char *p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) *p = '?';
}

}  // namespace tarvik
