// Writes docs/control-protocol.md, the reference of Tarvik's control protocol, from the engine's
// own tables: the framework's descriptor tables (members, types, defaults, limits), its error
// texts and the registered protocol layers with their commands, member tables, statuses and
// examples. What the framework's tables cannot say (what a member means, the examples) is kept
// here beside them; a layer keeps its own beside its tables (each element's description and the
// interface's notes, engine/tk_layer.h). Every member must have a description, so a new member
// cannot go undocumented.
//
//   protocol_doc             prints the reference on standard output
//   protocol_doc --check F   exits 1 when F differs from what would be printed (a CTest test)
//
// Every example block ("```session") is run against build/Tarvik by
// tests/blackbox/test_tarvik_protocol_reference.py, so the answers shown are the engine's.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/client_io.h"
#include "engine/descriptor.h"
#include "engine/dispatch.h"
#include "engine/tk_layer.h"
#include "engine/tk_types.h"
#include "tarvik/parts.h"

namespace tarvik {
namespace {

// The answer of each protocol layer's stand-in, by layer name, while the layer is not built; the
// layers themselves, their order and their commands come from the program's own list
// (tarvikLayers). The newest registration is asked first, so a command listed by two layers
// reaches the later one.
struct StandIn {
    const char *layer;
    const char *status;
    const char *errorText;
};
const StandIn kStandIns[] = {
    {nullptr, nullptr, nullptr},  // every layer is built now
};

const StandIn *standInOf(const TkProtocolInterface *layer) {
    for (const StandIn &s : kStandIns)
        if (s.layer != nullptr && strcmp(s.layer, layer->name) == 0) return &s;
    return nullptr;
}

// What each member means, by table and member name.
const std::map<std::string, std::string> kDescriptions = {
    {"channel commands/command", "\"channelOpen\", \"channelReOpen\" or \"channelClose\""},
    {"channel commands/cmdId", "the caller's mark for this request, repeated in its answer"},
    {"channel commands/channelName",
     "the channel's name; the loop and file drivers name their \".tx\"/\".rx\" files after it, so it may "
     "hold no '/' and may not be \".\" or \"..\""},
    {"channel commands/mediaDriver", "\"g.711-loop\", \"g.711-file\", \"g.711-rtp\" or \"t.38-udptl\" (see Media drivers)"},
    {"channel commands/localIp", "the local address, as in SDP (\"IN IP4 127.0.0.1\"); RTP and T.38 bind to it"},
    {"channel commands/localPortLow",
     "the lowest local UDP port RTP and T.38 may take, 1 to 65535 (RTP rounds it up to even); outside that, or "
     "above \"localPortHigh\", their open fails (405)"},
    {"channel commands/localPortHigh",
     "the highest local UDP port RTP and T.38 may take, 1 to 65535; RTP needs an even port and the next one in "
     "the range"},
    {"channel commands/timing",
     "who paces the channel: \"master\" (the engine's clock), \"pll\" (the clock, steered by the data) or "
     "\"slave\" (each received block)"},
    {"channel commands/remoteSdp",
     "the far end's SDP: RTP and T.38 send to its c= address and m= port; a=rtpmap, a=crypto (SRTP) and "
     "telephone-event are read from it"},
    {"channel commands/localSdp",
     "our SDP as offered to the far end: RTP decodes only the payload types its audio m= line lists "
     "(without it every received packet is passed over and a fax or modem job hears nothing); its a=crypto "
     "lines key what we send"},
    {"channel commands/g711PreferAlaw", "1: A-law when both laws are offered, 0: mu-law"},
    {"channel commands/useRtcp", "1: RTCP reports are sent and read beside RTP"},
    {"channel commands/msPerPkt", "milliseconds of audio per packet and per tick"},
    {"channel commands/dropRxPkt", "tests: drop every N-th received RTP packet (0: never)"},
    {"channel commands/swapRxPkt", "tests: hold back every N-th received RTP packet (0: never)"},
    {"channel commands/swapRxPktDelay", "tests: deliver a held-back packet after this many later ones"},
    {"channel commands/doubleRxPkt", "tests: deliver every N-th received RTP packet twice (0: never)"},
    {"channel commands/t38MaxHighSpeedData", "T.38: most octets of high-speed data in one IFP packet"},
    {"channel commands/t38MaxV21Data", "T.38: most octets of V.21 data in one IFP packet"},
    {"channel commands/t38RepeatIndications", "T.38: how often each indication packet is sent again"},
    {"channel commands/t38SecondaryPackets", "T.38: earlier IFP packets repeated in each UDPTL datagram"},
    {"channel commands/t38TimingHdlc", "T.38: pace of HDLC data, per mille of its nominal time"},
    {"channel commands/t38TimingV21", "T.38: pace of V.21 data, per mille of its nominal time"},
    {"channel commands/t38TimingNonHdlc", "T.38: pace of non-HDLC data, per mille of its nominal time"},
    {"channel commands/t38V17Long", "T.38: milliseconds of the V.17 long training"},
    {"channel commands/t38V17Short", "T.38: milliseconds of the V.17 short training"},

    {"channel status/status", "what happened (see the list above)"},
    {"channel status/errorText", "with \"104 channelError\": the code and text of the error"},
    {"channel status/cmdId", "the request's \"cmdId\""},
    {"channel status/channelName", "the channel, or \"none\""},
    {"channel status/mediaDriver", "the channel's driver (\"RTP\" in \"100 idle\" and in errors)"},
    {"channel status/localIp", "the local address"},
    {"channel status/localPort", "the local UDP port taken (2222 for the loop and file drivers)"},
    {"channel status/localSdp", "the channel's local SDP as given"},
    {"channel status/remoteSdp", "the channel's remote SDP as given"},
    {"channel status/processId", "the engine's process id, the last argument on its command line"},
    {"channel status/msPerPkt", "milliseconds of audio per packet (0 in \"100 idle\" and in errors)"},
    {"channel status/g711PreferAlaw",
     "1: A-law is preferred when both laws are offered, 0: mu-law (0 in \"100 idle\" and in errors)"},
    {"channel status/sessionKey",
     "\"100 idle\" only: 64 hex digits, this run's AES-256 key for encrypted members"},

    {"setSyslog command/command", "\"setSyslog\""},
    {"setSyslog command/cmdId", "the caller's mark for this request, repeated in its answer"},
    {"setSyslog command/channelName", "any text (the request concerns no channel)"},
    {"setSyslog command/syslogServer", "host name or address of the syslog server"},
    {"setSyslog command/syslogService", "its UDP port or service name"},

    {"setSyslog status/status", "\"success\" or \"address resolution failure\""},
    {"setSyslog status/errorText", "always empty, so never present"},
    {"setSyslog status/cmdId", "the request's \"cmdId\""},
    {"setSyslog status/syslogServer", "the server as given"},
    {"setSyslog status/syslogService", "the service as given"},
};

// What holds for a member that a request leaves out, where its stored default would mislead.
const std::map<std::string, std::string> kDefaultTexts = {
    {"channel commands/mediaDriver", "none: refused (405)"},
};

// The ways an integer check can answer, read by trying values: a closed range, a lower bound,
// or none at all.
std::string integerLimits(int (*check)(int32_t)) {
    if (check == nullptr) return "";
    constexpr int32_t kScan = 100000;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t v = -kScan; v <= kScan; v++) {
        if (check(static_cast<int32_t>(v)) != 0) continue;
        if (!ranges.empty() && ranges.back().second == v - 1)
            ranges.back().second = v;
        else
            ranges.push_back({v, v});
    }
    std::string out;
    for (const auto &[low, high] : ranges) {
        if (!out.empty()) out += ", ";
        const bool open = high == kScan && check(INT32_MAX) == 0;
        const bool openBelow = low == -kScan && check(INT32_MIN) == 0;
        if (open && openBelow) out += "any";
        else if (open) out += "at least " + std::to_string(low);
        else if (openBelow) out += "at most " + std::to_string(high);
        else if (low == high) out += std::to_string(low);
        else out += std::to_string(low) + " to " + std::to_string(high);
    }
    return out.empty() ? "none accepted" : out;
}

std::string quoted(const char *text) { return std::string("\"") + text + "\""; }

std::string words(const char *list, const char *join) {
    std::istringstream in(list);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : join) + quoted(word.c_str());
    return out;
}

std::string typeText(const TkStructElement &e) {
    switch (e.type) {
    case JT_STRING: return "text, at most " + std::to_string(e.size - 1) + " bytes";
    case JT_STRING_PTR: return "text";
    case JT_TIME: return "text, ISO 8601 time";
    case JT_INT: return "integer";
    case JT_DOUBLE: return "number";
    case JT_ENUM: return "text, one of " + words(e.enumWords, ", ") + " (any case)";
    case JT_BOOL: return "0 or 1, any other integer taken as 1 (true and false are refused)";
    case JT_STRUCT: return "object";
    case JT_ARRAY: return "array of at most " + std::to_string(e.maxCount);
    case JT_ENCRYPTED: return "hex of IV and AES-256-CBC cipher under the session key";
    }
    return "?";
}

std::string defaultText(const TkStructElement &e) {
    switch (e.type) {
    case JT_STRING:
    case JT_STRING_PTR:
    case JT_TIME:
    case JT_ENCRYPTED: return e.defaultText == nullptr ? "-" : quoted(e.defaultText);
    case JT_INT: return std::to_string(e.intDefault);
    case JT_BOOL: return std::to_string(e.boolDefault);
    case JT_DOUBLE: return std::to_string(e.doubleDefault);
    case JT_ENUM: return e.enumDefault == nullptr ? "-" : quoted(e.enumDefault);
    default: return "-";
    }
}

// What a member means: the description its elements carry (a layer's tables), else the one kept
// here (the framework's); NULL when neither has one.
const char *descriptionOf(const TkStructElement *table, const std::string &id, const char *key) {
    for (const TkStructElement *e = table; e->key != nullptr; e++)
        if (e->description != nullptr && strcmp(e->key, key) == 0) return e->description;
    auto d = kDescriptions.find(id);
    return d == kDescriptions.end() ? nullptr : d->second.c_str();
}

const TkStructElement *findTable(const char *name) {
    for (const TkNamedTable *t = tkFrameworkTables; t->name != nullptr; t++)
        if (strcmp(t->name, name) == 0) return t->table;
    return nullptr;
}

std::string cell(std::string text) {
    for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\|");
    return text;
}

bool requestTable(std::ostream &out, const TkStructElement *table, const std::string &name,
                  std::vector<std::string> *missing);
bool answerTable(std::ostream &out, const TkStructElement *table, const std::string &name,
                 std::vector<std::string> *missing);

// A request table: member, type, mandatory, default, limits, meaning. A member listed twice (the
// command as text, and as its position in a word list that refuses nothing) is shown as text.
bool requestTable(std::ostream &out, const char *name, std::vector<std::string> *missing) {
    return requestTable(out, findTable(name), name, missing);
}

bool requestTable(std::ostream &out, const TkStructElement *table, const std::string &name,
                  std::vector<std::string> *missing) {
    if (table == nullptr) return false;
    std::map<std::string, const TkStructElement *> shown;
    std::set<std::string> mandatory;  // a member is needed when any of its entries says so
    std::vector<std::string> order;
    for (const TkStructElement *e = table; e->key != nullptr; e++) {
        if (shown.count(e->key) == 0) order.push_back(e->key);
        if (shown.count(e->key) == 0) shown[e->key] = e;
        if (e->mandatory) mandatory.insert(e->key);
    }
    out << "| member | type | mandatory | default | limits | meaning |\n| --- | --- | --- | --- | --- | --- |\n";
    for (const std::string &key : order) {
        const TkStructElement &e = *shown[key];
        const std::string id = name + "/" + key;
        const char *description = descriptionOf(table, id, key.c_str());
        if (description == nullptr) missing->push_back("a description of " + id);
        std::string limits = e.type == JT_INT ? integerLimits(e.intCheck) : "";
        const bool needed = mandatory.count(key) != 0;
        out << "| \"" << key << "\" | " << cell(typeText(e)) << " | " << (needed ? "yes" : "no") << " | "
            << (needed ? "-" : kDefaultTexts.count(id) != 0 ? kDefaultTexts.at(id) : cell(defaultText(e))) << " | " << (limits.empty() ? "-" : limits) << " | "
            << cell(description == nullptr ? "" : description) << " |\n";
    }
    return true;
}

// A member's type as an answer carries it.
std::string answerType(const TkStructElement &e) {
    switch (e.type) {
    case JT_STRING:
    case JT_STRING_PTR: return "text";
    case JT_ENUM: return "text, one of " + words(e.enumWords, ", ");
    case JT_BOOL: return "0 or 1";
    case JT_ARRAY: return "array";
    default: return typeText(e);
    }
}

// An answer table: member, type, when it is left out, meaning.
bool answerTable(std::ostream &out, const char *name, std::vector<std::string> *missing) {
    return answerTable(out, findTable(name), name, missing);
}

bool answerTable(std::ostream &out, const TkStructElement *table, const std::string &name,
                 std::vector<std::string> *missing) {
    if (table == nullptr) return false;
    out << "| member | type | present | meaning |\n| --- | --- | --- | --- |\n";
    for (const TkStructElement *e = table; e->key != nullptr; e++) {
        const std::string id = name + "/" + e->key;
        const char *description = descriptionOf(table, id, e->key);
        if (description == nullptr) missing->push_back("a description of " + id);
        std::string present = e->mandatory ? "always"
                              : e->type == JT_ARRAY ? "left out when empty"
                                                    : "left out when " + defaultText(*e);
        out << "| \"" << e->key << "\" | " << cell(answerType(*e)) << " | " << cell(present) << " | "
            << cell(description == nullptr ? "" : description) << " |\n";
    }
    return true;
}

// The layer that a command reaches: the newest registration that lists it.
const TkProtocolInterface *servingLayer(const char *command) {
    const auto layers = tarvikLayers();
    for (size_t i = layers.size(); i-- > 0;)
        for (const char *const *c = layers[i]->commands; *c != nullptr; c++)
            if (strcasecmp(*c, command) == 0) return layers[i];
    return nullptr;
}

// Texts quoted and joined: "a" / "b".
std::string joined(const char *const *texts, size_t count, const char *join) {
    std::string out;
    for (size_t i = 0; i < count && texts[i] != nullptr; i++) out += (i == 0 ? "" : join) + quoted(texts[i]);
    return out;
}

// A layer's status list: status, error text, when.
void statusTable(std::ostream &out, const TkStatusRow *rows) {
    out << "| \"status\" | \"errorText\" | when |\n| --- | --- | --- |\n";
    for (const TkStatusRow *r = rows; r->when != nullptr; r++) {
        const std::string statuses = joined(r->statuses, std::size(r->statuses), " / ");
        const std::string errors = joined(r->errorTexts, std::size(r->errorTexts), r->errorJoin);
        out << "| " << statuses << " | " << (errors.empty() ? "" : errors + " ") << "| " << r->when << " |\n";
    }
}

// Whether a row of the list shows `text` as a status or an error text.
bool inRows(const TkStatusRow *rows, const char *text) {
    for (const TkStatusRow *r = rows; r->when != nullptr; r++) {
        for (const char *status : r->statuses)
            if (status != nullptr && strcmp(status, text) == 0) return true;
        for (const char *error : r->errorTexts)
            if (error != nullptr && strcmp(error, text) == 0) return true;
    }
    return false;
}

// Every text the layer sends has a row, and every row shows only texts the layer sends, so the
// list and the layer cannot drift apart.
void checkStatusRows(const TkProtocolInterface *layer, std::vector<std::string> *missing) {
    const TkLayerNotes *notes = layer->notes;
    if (notes->texts == nullptr) {
        missing->push_back(std::string("the list of texts ") + layer->name + " sends");
        return;
    }
    for (const char *const *t = notes->texts; *t != nullptr; t++)
        if (!inRows(notes->statuses, *t))
            missing->push_back(std::string("a status row of ") + layer->name + " for \"" + *t + "\"");
    auto listed = [notes](const char *text) {
        if (text[0] == '\0') return true;  // sent without an error text
        for (const char *const *t = notes->texts; *t != nullptr; t++)
            if (strcmp(*t, text) == 0) return true;
        return false;
    };
    for (const TkStatusRow *r = notes->statuses; r->when != nullptr; r++) {
        for (const char *status : r->statuses)
            if (status != nullptr && !listed(status))
                missing->push_back(std::string("\"") + status + "\" in the texts " + layer->name + " sends");
        for (const char *error : r->errorTexts)
            if (error != nullptr && !listed(error))
                missing->push_back(std::string("\"") + error + "\" in the texts " + layer->name + " sends");
    }
}

// The description key of a layer table's member: "VOICE voiceLua command" reads "VOICE command".
std::string descriptionPrefix(const char *tableName) {
    std::string name = tableName;
    const size_t first = name.find(' '), last = name.rfind(' ');
    return first == std::string::npos ? name : name.substr(0, first) + name.substr(last);
}

// A built layer's section: its tables, statuses and example.
void layerSection(std::ostream &out, const TkProtocolInterface *layer, std::vector<std::string> *missing) {
    const TkLayerNotes *notes = layer->notes;
    if (notes == nullptr || layer->tables == nullptr) {
        missing->push_back(std::string("the notes and tables of layer ") + layer->name);
        return;
    }
    out << "### " << layer->name << "\n\n" << notes->intro << "\nCommands: ";
    for (const char *const *c = layer->commands; *c != nullptr; c++)
        out << (c == layer->commands ? "" : ", ") << quoted(*c);
    out << "; key \"" << layer->keyName << "\".\n\n";
    for (const TkNamedTable *t = layer->tables; t->name != nullptr; t++) {
        const std::string prefix = descriptionPrefix(t->name);
        out << "#### " << t->name << "\n\n";
        if (prefix.size() > 7 && prefix.compare(prefix.size() - 7, 7, " status") == 0)
            answerTable(out, t->table, prefix, missing);
        else
            requestTable(out, t->table, prefix, missing);
        out << "\n";
    }
    out << "Statuses (each also carries \"processId\"):\n\n";
    statusTable(out, notes->statuses);
    checkStatusRows(layer, missing);
    out << "\nExample:\n\n```session\n" << notes->example << "```\n\n";
}

// kIntro gives the engine's wait at its end in words.
static_assert(TK_EXIT_DELAY_MS == 100 && TK_EXIT_STALL_MS == 10000,
              "the reference's 100 ms and 10 seconds at the engine's end");

const char kIntro[] = R"doc(# Tarvik control protocol

<!-- Written by tools/protocol_doc from the engine's tables; do not edit by hand. After changing a
     table or an example: cmake --build build --target protocol_doc && build/protocol_doc >
     docs/control-protocol.md. CTest's protocol_doc_current fails while this file and the tables
     differ, and blackbox_test_tarvik_protocol_reference runs every example against build/Tarvik. -->

A signalling process drives `Tarvik` with one JSON object per line: requests go to the engine,
answers and events come back, one object per line. The engine talks on its standard input and
output (`Tarvik stdio 0 PROCESSID`) or as a TCP client of the signalling process
(`Tarvik HOST PORT PROCESSID`); its diagnostics go to standard error or syslog, never into this
stream. Standard input may also be a file of requests (`Tarvik stdio 0 P1 < requests.jsonl`) or
/dev/null: it is read to its end as a pipe is, and its end ends the engine as a pipe's does.

- Every request has a "command". Member names are compared exactly; command names and list
  words without regard to case.
- A line longer than 1 MiB is answered as a JSON parse error (402); reading resumes at the next
  line feed.
- The framework's requests are strict: a member that is not listed below is refused with 403
  (a name that begins with a listed name counts as listed). Why a request was refused is written
  to standard error (or syslog), not into the answer.
- Members of type text take JSON strings; integers and 0/1 members take JSON numbers. Every text
  and member name must be UTF-8 without \u0000 or a lone surrogate, or the request is refused
  with 403: the answer could not carry it back as it was sent.
- An integer member takes an integer (20, or written otherwise 20.0 or 2e1; 1.5 is refused)
  within -2147483648 to 2147483647 as well as its limits; a 0/1 member takes the same integers,
  0 as 0 and any other as 1. Whether a number is an integer is read from its text, so
  20.000000000000004 is refused however close to 20 it is. Nothing is cut or rounded to fit:
  the framework refuses such a request with 403, a layer as one it cannot decode.
- Requests are answered in order. "cmdId" (channel requests) and "jobId" (layer requests) are
  the caller's marks for matching answers to requests.
- While more than 1 MiB of answers waits for the signalling process to read it, the engine
  reads no further requests; it reads on once half of that has gone. Nothing is dropped, but a
  signalling process must read answers while it sends requests.
- The engine ends on "exit", at the end of its input and, over TCP, when the signalling process
  shuts its sending side down (a half-close). Every request read before is answered: the engine
  first writes every answer still waiting, the "102 channelClosed" of its channels among them,
  and exits once they are all out, 100 ms after the end at the soonest. It drops what is left
  only when the signalling process has taken nothing for 10 seconds, or has closed its side (a
  write fails).

In the examples, "> " marks a line the signalling process sends and "< " a line the engine
answers; each example block is one run of `Tarvik stdio 0 P1` in an empty folder (CI runs every
one). Some values differ from run to run: "sessionKey", "localPort" of RTP and T.38 channels (a
free port of the requested range), and a running job's "startTime" and "duration".

## Start

On start the engine announces itself before it reads anything: a channel status (see Answers)
with "status" "100 idle", "channelName" "none" and the run's "sessionKey".

)doc";

const char kStartExample[] = R"doc(```session
< {"status":"100 idle","channelName":"none","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0,"sessionKey":"0a10a77a83a759d8a373822870f0f80ce5c1cac4b847e54683218e02aa35a543"}
```

)doc";

const char kChannelIntro[] = R"doc(## Channel requests: "channelOpen", "channelReOpen", "channelClose"

"channelOpen" makes a channel and starts its driver; "channelReOpen" gives an open channel new
settings (the same transport keeps its port; another driver or port range opens anew, the receive
mode carried over); "channelClose" ends the channel and any layer session on it. Each is answered
with a channel status: "101 channelOpened" (open and re-open), "102 channelClosed", or
"104 channelError" with the error (see Errors). All three read the same members and need the
same mandatory ones ("timing" too); "channelClose" uses only "channelName" and "cmdId" of them.

)doc";

const char kChannelExamples[] = R"doc(Examples:

```session
> {"command":"channelOpen","cmdId":"1","channelName":"ch1","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"channelReOpen","cmdId":"2","channelName":"ch1","timing":"master","mediaDriver":"g.711-loop","msPerPkt":30}
< {"status":"101 channelOpened","cmdId":"2","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":30}
> {"command":"channelClose","cmdId":"3","channelName":"ch1","timing":"master"}
< {"status":"102 channelClosed","cmdId":"3","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":30}
```

```session
> {"command":"channelOpen","cmdId":"1","channelName":"rtp1","timing":"master","mediaDriver":"g.711-rtp","localIp":"IN IP4 127.0.0.1","localPortLow":40000,"localPortHigh":40999,"localSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n","remoteSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 41000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"rtp1","mediaDriver":"g.711-rtp","localIp":"IN IP4 127.0.0.1","localPort":40444,"localSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n","remoteSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 41000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n","processId":"P1"}
> {"command":"channelOpen","cmdId":"2","channelName":"fax1","timing":"master","mediaDriver":"t.38-udptl","localIp":"IN IP4 127.0.0.1","localPortLow":42000,"localPortHigh":42999,"remoteSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image 43000 udptl t38\r\na=T38FaxVersion:0\r\n"}
< {"status":"101 channelOpened","cmdId":"2","channelName":"fax1","mediaDriver":"t.38-udptl","localIp":"IN IP4 127.0.0.1","localPort":42779,"localSdp":"","remoteSdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image 43000 udptl t38\r\na=T38FaxVersion:0\r\n","processId":"P1"}
> {"command":"channelOpen","cmdId":"3","channelName":"file1","timing":"master","mediaDriver":"g.711-file"}
< {"status":"101 channelOpened","cmdId":"3","channelName":"file1","mediaDriver":"g.711-file","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
```

)doc";

const char kSetSyslogIntro[] = R"doc(## "setSyslog"

Sends the engine's log from now on as RFC 5424 datagrams to a syslog server over UDP (APP-NAME
"Tarvik", PROCID the process id). Answered with "success", or "address resolution failure" when
the server or service cannot be resolved (the log then stays where it was).

)doc";

const char kSetSyslogExamples[] = R"doc(Examples:

```session
> {"command":"setSyslog","cmdId":"1","channelName":"none","syslogServer":"127.0.0.1","syslogService":"9"}
< {"status":"success","cmdId":"1","syslogServer":"127.0.0.1","syslogService":"9"}
> {"command":"setSyslog","cmdId":"2","channelName":"none","syslogServer":"127.0.0.1","syslogService":"no-such-service"}
< {"status":"address resolution failure","cmdId":"2","syslogServer":"127.0.0.1","syslogService":"no-such-service"}
```

)doc";

const char kExit[] = R"doc(## "exit"

Closes every layer session and every channel (each answered "102 channelClosed", newest channel
first) and ends the engine with "exitCode" as its exit status (modulo 256) once its answers
are written (see above). Without "exitCode", and at the end of the input, the status is 255.
"exit" reads no other member.

A TCP client (`Tarvik HOST PORT PROCESSID`) that cannot connect (the connection is refused, or
the host does not resolve) ends with status 255 too, before it announces anything: a start that
failed is not a success, so the status is never 0.

| member | type | mandatory | default | limits | meaning |
| --- | --- | --- | --- | --- | --- |
| "command" | text, "exit" | yes | - | - | the request |
| "exitCode" | integer | no | 255 | taken modulo 256 | the engine's exit status |

Example:

```session
> {"command":"channelOpen","cmdId":"1","channelName":"ch1","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"exit","exitCode":3}
< {"status":"102 channelClosed","cmdId":"1","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
(exit status 3)
```

)doc";

const char kAnswersIntro[] = R"doc(## Answers

### Channel status

The start, every channel request and every error are answered with this object; "status" is one
of "100 idle" (the start), "101 channelOpened", "102 channelClosed" and "104 channelError".
Members that hold their default are left out.

)doc";

const char kSetSyslogAnswer[] = R"doc(
### setSyslog answer

)doc";

const char kErrorsIntro[] = R"doc(
## Errors

A request that cannot be carried out is answered with a channel status "104 channelError" whose
"errorText" is the code and text below; "channelName" and "cmdId" are the request's when it had
them ("none" and left out when not). The engine goes on after every error.

| code | "errorText" | when |
| --- | --- | --- |
)doc";

// When each error code is given, by code.
const std::map<int, const char *> kErrorWhen = {
    {401, "the request has no \"command\" text"},
    {402, "the line is not JSON (or longer than 1 MiB)"},
    {403, "a member is missing, unknown, of the wrong type, out of its limits or too long, or a text or member "
          "name is not UTF-8 (or holds \\u0000 or a lone surrogate)"},
    {404, "a layer command without its key member (\"jobId\")"},
    {405, "the channel could not be opened (unknown driver, a name the driver does not allow, a port range outside "
          "1-65535 or reversed, no free port, SRTP keying failed, ...); the log says which"},
    {406, "\"channelReOpen\" or \"channelClose\" of a channel that does not exist"},
    {407, "the channel could not be re-opened"},
    {408, "no layer instance could be made (memory)"},
    {409, "a command that neither the framework nor any layer lists"},
};

const char kErrorExamples[] = R"doc(
Examples (408 needs memory to run out and has none):

```session
> {"cmdId":"1"}
< {"status":"104 channelError","errorText":"401 illegal message (no command field)","channelName":"none","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"channelOpen",
< {"status":"104 channelError","errorText":"402 illegal message (JSON parse error)","channelName":"none","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"channelOpen","cmdId":"3","channelName":"ch1","timing":"master","mediaDriver":"g.711-loop","colour":"red"}
< {"status":"104 channelError","errorText":"403 illegal message (missing or illegal message content)","cmdId":"3","channelName":"ch1","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"faxSend","channelName":"ch1"}
< {"status":"104 channelError","errorText":"404 illegal message (no jobId)","channelName":"ch1","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"channelOpen","cmdId":"5","channelName":"ch1","timing":"master","mediaDriver":"g.711-nonesuch"}
< {"status":"104 channelError","errorText":"405 channel open failed","cmdId":"5","channelName":"ch1","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"channelClose","cmdId":"6","channelName":"nosuch","timing":"master"}
< {"status":"104 channelError","errorText":"406 channel not found","cmdId":"6","channelName":"nosuch","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"channelOpen","cmdId":"7","channelName":"ch1","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"7","channelName":"ch1","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"channelReOpen","cmdId":"8","channelName":"ch1","timing":"master","mediaDriver":"g.711-nonesuch"}
< {"status":"104 channelError","errorText":"407 channel re-open failed","cmdId":"8","channelName":"ch1","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
> {"command":"hello","cmdId":"9"}
< {"status":"104 channelError","errorText":"409 illegal command","cmdId":"9","channelName":"none","mediaDriver":"RTP","localPort":0,"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0}
```

)doc";

const char kLayersIntro[] = R"doc(## Layer requests

Every other command goes to the protocol layer that lists it. A command listed by two layers (IVR's
and SIPREC's "play" and "record") goes to the one that runs the request's job; else to the newest
that claims it by its members (IVR: "channelNameA", SIPREC: "inboundChannelName"); else to the
one registered last. A layer request carries the layer's key member ("jobId"); requests
with the same key (compared without regard to case) reach the same layer instance. A channel
serves one job in its life: a job that names a channel another job holds or held is refused with
"400 Cannot create channel", and the holder keeps it. A layer's answer to a request that does not
decode names the request's "jobId", channel names and "cmdId" as far as they are text (connect's
status has no "cmdId").

)doc";

const char kStandInIntro[] = R"doc(A layer that is not built yet has its commands routed, and each request is answered as one the
layer cannot decode: an object with the layer's "status" and "errorText", the request's "jobId"
and "channelName" (when it had them) and "processId"; the instance then ends. A built layer's
members, statuses and an example follow the table.

)doc";

const char kLayerTableHead[] = R"doc(| layer | key | command | answer |
| --- | --- | --- | --- |
)doc";

const char kDrivers[] = R"doc(## Media drivers

| "mediaDriver" | what the channel does |
| --- | --- |
| "g.711-loop" | what it sends comes back as what it receives; the sent audio is written to "CHANNEL.tx" in the engine's working folder |
| "g.711-file" | sends to "CHANNEL.tx" and receives from "CHANNEL.rx" (silence when there is none, or after its end) |
| "g.711-rtp" | G.711 over RTP (SRTP when both SDPs carry a=crypto) to the remote SDP's address and port, RFC 4733 telephone events, RTCP with "useRtcp" |
| "t.38-udptl" | T.38 IFP packets in UDPTL datagrams with "t38SecondaryPackets" of redundancy |

The ".tx" and ".rx" files hold raw G.711 octets (8000 a second, no header).
)doc";

const char kRuntimeParamsIntro[] = R"doc(
## The runtime parameter file

When the control connection starts (after "100 idle"), the engine reads "/etc/Tarvik.ini" (the
environment variable `TARVIK_INI` names another file; a missing file is no error). Each line is
`key=value`: the key is what stands before the first '=' (within the first 128 characters),
without its blanks; the value is the rest of the line without trailing blanks, and a line with an
empty value is skipped. A line that starts with '#' or '=' is a comment, and a line without '=' is
skipped. Keys are compared exactly; where a key comes twice the first one holds. The engine reads
the keys below and no others: another key is kept and never read. A fax job reads its keys when
it is made.

| key | type | default | meaning |
| --- | --- | --- | --- |
)doc";

// The framework's own keys; a layer's come from its notes.
const TkRuntimeParamDoc kEngineRuntimeParams[] = {
    {"parameter", "text", "none", "written to the log at level 0 when the file is read: shows which file the engine took"},
    {},
};

// The example file: examples/Tarvik.ini holds the same text (a test compares them).
const char kIniExample[] = R"doc(# Tarvik.ini: the engine's runtime parameters, read from /etc/Tarvik.ini when the control
# connection starts (the environment variable TARVIK_INI names another file). One key=value a
# line; a line starting with '#' is a comment. A key left out keeps its default.

# Written to the log when the file is read, to show which file the engine took.
parameter=example Tarvik.ini

# A received page without ECM is bad (answered with RTN) when more consecutive lines than this
# have errors (twice as many at fine resolution), or more than this percentage of its lines.
MaxConsecutiveErrors=5
MaxErrorPercentage=5

# Binary file transfer: keep a copy of the T.434 data sent and received in this folder.
#BftRxDumpPath=/var/spool/tarvik/t434

# For tests only: damage the sent page 2, send the first PPRs broken, drop sent ECM frames, or
# ignore the first MCF of an ECM page.
#forceBadPage=2
#pprDropCount=1
#EcmDiscardPercentage=10
#SuppressFirstMcf=1
)doc";

void runtimeParamRows(std::ostream &out, const TkRuntimeParamDoc *params) {
    for (const TkRuntimeParamDoc *p = params; p != nullptr && p->key != nullptr; p++)
        out << "| \"" << p->key << "\" | " << cell(p->type) << " | " << cell(p->defaultText) << " | "
            << cell(p->meaning) << " |\n";
}

void runtimeParamsSection(std::ostream &out) {
    out << kRuntimeParamsIntro;
    runtimeParamRows(out, kEngineRuntimeParams);
    for (const TkProtocolInterface *layer : tarvikLayers())
        if (layer->notes != nullptr) runtimeParamRows(out, layer->notes->runtimeParams);
    out << "\nAn example (examples/Tarvik.ini):\n\n```ini\n" << kIniExample << "```\n";
}

std::string reference(std::vector<std::string> *missing) {
    std::ostringstream out;
    out << kIntro << kStartExample << kChannelIntro;
    requestTable(out, "channel commands", missing);
    out << "\n" << kChannelExamples << kSetSyslogIntro;
    requestTable(out, "setSyslog command", missing);
    out << "\n" << kSetSyslogExamples << kExit << kAnswersIntro;
    answerTable(out, "channel status", missing);
    out << kSetSyslogAnswer;
    answerTable(out, "setSyslog status", missing);
    out << kErrorsIntro;
    for (int code = 401; code <= 409; code++) {
        const char *text = getChannelErrorText(code);
        auto when = kErrorWhen.find(code);
        if (text == nullptr || when == kErrorWhen.end()) {
            missing->push_back("the text or the case of error " + std::to_string(code));
            continue;
        }
        out << "| " << code << " | \"" << code << " " << text << "\" | " << when->second << " |\n";
    }
    out << kErrorExamples << kLayersIntro;
    bool standIns = false;
    for (const TkProtocolInterface *layer : tarvikLayers()) standIns = standIns || standInOf(layer) != nullptr;
    out << (standIns ? kStandInIntro : "Each layer's members, statuses and examples follow the table.\n\n")
        << kLayerTableHead;
    std::ostringstream examples;
    examples << "```session\n";
    for (const TkProtocolInterface *layer : tarvikLayers()) {
        const StandIn *standIn = standInOf(layer);
        if (standIn == nullptr) {
            for (const char *const *c = layer->commands; *c != nullptr; c++) {
                const TkProtocolInterface *serving = servingLayer(*c);
                out << "| " << layer->name << " | \"" << layer->keyName << "\" | \"" << *c << "\" | ";
                if (serving != layer && layer->Accepts != nullptr && serving->Accepts != nullptr)
                    out << "built, shared with " << serving->name << " by its members (see below) |\n";
                else if (serving != layer)
                    out << "reaches " << serving->name << " instead |\n";
                else
                    out << "built (see below) |\n";
            }
            continue;
        }
        for (const char *const *c = layer->commands; *c != nullptr; c++) {
            const TkProtocolInterface *serving = servingLayer(*c);
            if (serving != layer) {
                out << "| " << layer->name << " | \"" << layer->keyName << "\" | \"" << *c << "\" | reaches "
                    << serving->name << " instead |\n";
                continue;
            }
            out << "| " << layer->name << " | \"" << layer->keyName << "\" | \"" << *c << "\" | \""
                << standIn->status << "\", \"" << standIn->errorText << "\" |\n";
            examples << "> {\"command\":\"" << *c << "\",\"" << layer->keyName << "\":\"job-1\"}\n"
                     << "< {\"status\":\"" << standIn->status << "\",\"errorText\":\"" << standIn->errorText
                     << "\",\"" << layer->keyName << "\":\"job-1\",\"processId\":\"P1\"}\n";
        }
    }
    examples << "```\n\n";
    if (examples.str() != "```session\n```\n\n") out << "\nExamples, one for each command:\n\n" << examples.str();
    else out << "\n";
    for (const TkProtocolInterface *layer : tarvikLayers())
        if (standInOf(layer) == nullptr) layerSection(out, layer, missing);
    out << kDrivers;
    runtimeParamsSection(out);
    return out.str();
}

}  // namespace
}  // namespace tarvik

int main(int argc, char **argv) {
    std::vector<std::string> missing;
    const std::string text = tarvik::reference(&missing);
    if (!missing.empty()) {
        for (const std::string &m : missing) fprintf(stderr, "protocol_doc: missing %s\n", m.c_str());
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "--check") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (current == text) return 0;
        fprintf(stderr,
                "protocol_doc: %s differs from the engine's tables; rebuild it with\n"
                "  cmake --build build --target protocol_doc && build/protocol_doc > %s\n",
                argv[2], argv[2]);
        return 1;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: protocol_doc [--check FILE]\n");
        return 2;
    }
    fputs(text.c_str(), stdout);
    return 0;
}
