// sip.parse_headers and sip.cons_headers on a 600-byte INVITE, called from a script as a
// SIP handler would, beside a bare Lua scan of the same text (gmatch over its lines,
// splitting each header at its colon) that marks what the interpreter costs on its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <lua.hpp>

#include "scripting/mod_sip.h"
#include "tools/bench/bench_table.h"

namespace {

// Content-Length is the exact size of the body after the blank line: 5 + 57 + 5 + 22 + 7 + 25 + 22
// = 143 bytes, CRLFs included. Change an SDP line and the header has to follow.
constexpr char kInvite[] =
    "INVITE sip:bob@b.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.a.example.com:5060;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@b.example.com>\r\n"
    "From: Alice <sip:alice@a.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.a.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.a.example.com>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\n"
    "Supported: timer, 100rel\r\n"
    "User-Agent: bench/1.0\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 143\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 pc33.a.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n";

// In scan, the request line fails the pattern, since "INVITE" and its space are followed by "s"
// rather than a colon. The blank line ends the loop, so the SDP body is not split, and a repeated
// header name would keep its last value.
constexpr char kHandlers[] = R"(
function parseAndBuild(text)
  return sip.cons_headers(sip.parse_headers(text))
end
function scan(text)
  local headers = {}
  for line in text:gmatch("([^\r\n]*)\r\n") do
    if line == "" then break end
    local name, value = line:match("^([%w-]+)%s*:%s*(.*)$")
    if name then headers[name] = value end
  end
  return headers
end
)";

class Script {
public:
    Script() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        // The loader runs directly and its results are dropped, so the handlers find sip only as a
        // global.
        lua_pushcfunction(L_, dorvel::luaopen_sip);
        lua_call(L_, 0, 0);
        if (luaL_dostring(L_, kHandlers) != 0) abort();
    }
    ~Script() { lua_close(L_); }

    // call runs the global function on the message; false when it failed.
    bool call(const char *function) {
        // Function and argument are consumed by lua_pcall, which leaves one value, the result or
        // the error message. The single pop therefore balances the stack on both paths, however
        // many iterations run.
        lua_getglobal(L_, function);
        lua_pushlstring(L_, kInvite, sizeof kInvite - 1);
        const bool ok = lua_pcall(L_, 1, 1, 0) == 0 && !lua_isnil(L_, -1);
        lua_pop(L_, 1);
        return ok;
    }

private:
    lua_State *L_;
};

void run(benchmark::State &state, const char *function) {
    // Built ahead of the timed loop, so opening the libraries and compiling the handlers are not
    // measured.
    Script script;
    for (auto _ : state) {
        if (!script.call(function)) {
            state.SkipWithError("the script failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kInvite - 1));
}

void BM_SipParseAndBuild(benchmark::State &state) { run(state, "parseAndBuild"); }
void BM_LuaStringScan(benchmark::State &state) { run(state, "scan"); }

BENCHMARK(BM_SipParseAndBuild);
BENCHMARK(BM_LuaStringScan);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("sip", "sip.parse_headers + sip.cons_headers of a 600-byte INVITE from a script",
                 "a bare Lua scan of the same text (a floor)");
    // These strings must match the registered function names.
    t.floorRow("messages per second", r.perSecond("BM_SipParseAndBuild"), r.perSecond("BM_LuaStringScan"));
    t.note("no goal is set: the bare scan shows what the interpreter costs on its own");
    return t.print();
}
