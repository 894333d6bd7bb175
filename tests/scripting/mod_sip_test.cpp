// The script module sip from Lua: parse_headers for each header kind, compact forms,
// folds, duplicates and bad start lines; cons_headers for each builder and its refusals;
// a whole message that survives parse, build and parse again; cons_response's answers,
// its refusals and its argument errors.

#include "scripting/mod_sip.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/scripting/support/module_state.h"

namespace dorvel {
namespace {

// ser(v): a table as text with its keys sorted, texts in single quotes (CR and LF as \r
// and \n), numbers as Lua writes them.
constexpr char kSerialize[] = R"(
function ser(v)
  if type(v) == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do
      local name = type(k) == 'string' and k or '[' .. tostring(k) .. ']'
      parts[#parts + 1] = name .. '=' .. ser(v[k])
    end
    return '{' .. table.concat(parts, ',') .. '}'
  elseif type(v) == 'string' then
    return "'" .. v:gsub('\r', '\\r'):gsub('\n', '\\n') .. "'"
  end
  return tostring(v)
end
)";

// gtest builds a new SipModule for each TEST_F, so a test starts with its own Lua state, while the
// cases of one table share that state one after another. A case must therefore leave the global
// ser alone, as later cases call it.
class SipModule : public ::testing::Test {
protected:
    // The chunk defines the global function ser and returns nothing, which one reports as <0
    // results>. A syntax error in it shows up here first, before the cases that depend on ser fail
    // too.
    SipModule() : lua_({luaopen_sip}) { EXPECT_EQ(lua_.one(kSerialize), "<0 results>"); }

    // parse runs parse_headers on message (a Lua string literal) and returns ser(expr),
    // with t the parsed table; *printed receives what the module wrote on stdout.
    std::string parse(const std::string &message, const std::string &expr, std::string *printed) {
        ::testing::internal::CaptureStdout();
        // message and expr are pasted in as Lua source, not as quoted values. A case can thus pass
        // a concatenation, string.rep or a table such as {}, and expr can read t because both
        // stand in one chunk. Text meant as a string needs its own quotes.
        std::string text = lua_.one("local t = sip.parse_headers(" + message + ") return ser(" +
                                    expr + ")");
        *printed = ::testing::internal::GetCapturedStdout();
        // The capture has ended by now, as it must: gtest aborts when a second capture starts
        // while one is open, and the next case starts one.
        return text;
    }

    // build runs cons_headers on table (a Lua constructor) and returns ser(result).
    std::string build(const std::string &table, std::string *printed) {
        ::testing::internal::CaptureStdout();
        // ser writes nil without quotes and a string within quotes, so a refusal cannot be
        // mistaken for a built message. A nil and no result at all look the same here, since ser
        // receives nil either way.
        std::string text = lua_.one("return ser(sip.cons_headers(" + table + "))");
        *printed = ::testing::internal::GetCapturedStdout();
        return text;
    }

    testing::ModuleState lua_;
};

// A request line followed by the header lines of the case.
#define REQ "'OPTIONS sip:b@x SIP/2.0\\r\\n' .. "

// One message and one view of its parse. expr picks what is checked, so a case can look at a
// single field and leave the rest of the table unexamined.
struct ParseCase {
    const char *name;
    // Escapes are doubled: the compiler leaves \r\n as escapes in the Lua text, and Lua turns them
    // into the real line end.
    const char *message;
    // May be a table constructor that gathers several fields. ser skips fields that are nil, so an
    // expected {[2]='c'} says that the first field was absent and the second was c.
    const char *expr;
    // ser sorts keys by their text, not their number: with 13 fields the order is 1, 10, 11, 12,
    // 13, 2, 3 and so on. A new case must write its expected text in that order.
    const char *expected;
    const char *printed;
};

// What a repeated header does depends on its kind: Subject, Accept and From take the later line,
// Allow, Via and Route append, History-Info keeps the first. In a fold, each line end character
// becomes one blank and the blank after it stays, so CR, LF and a blank give three blanks. A
// broken address prints two lines and loses its own header line, while parsing goes on: after a
// bad From, Call-ID is still read. A line that cannot be a header ends the section and is dropped;
// the body starts after it.
const ParseCase kParseCases[] = {
    // Start lines.
    {"request line", "'INVITE  sip:bob@b  SIP/2.0\\r\\n\\r\\n'", "t.request",
     "{Method='INVITE',Request-URI='sip:bob@b',SIP-Version='SIP/2.0'}", ""},
    {"status line", "'SIP/2.0 180  Ringing now\\r\\n\\r\\n'", "t.response",
     "{Reason-Phrase='Ringing now',SIP-Version='SIP/2.0',Status-Code=180}", ""},
    {"only SIP/ exactly makes a response", "'sip/2.0 200 OK\\r\\n\\r\\n'", "t.request",
     "{Method='sip/2.0',Request-URI='200',SIP-Version='OK'}", ""},
    {"request without blank", "'INVITE\\r\\nCall-ID: a\\r\\n\\r\\nbody'", "t",
     "{ERROR='malformed message',request={Method='INVITE'}}", ""},
    {"request without second blank", "'INVITE sip:b@x\\r\\nCall-ID: a\\r\\n'", "t",
     "{ERROR='malformed message',request={Method='INVITE',Request-URI='sip:b@x'}}", ""},
    {"response without blank", "'SIP/2.0\\r\\n'", "t",
     "{ERROR='malformed message',response={SIP-Version='SIP/2.0'}}", ""},
    {"response without blank after the code", "'SIP/2.0 200\\r\\n'", "t",
     "{ERROR='malformed message',response={SIP-Version='SIP/2.0',Status-Code='SIP/2.0 200'}}", ""},
    {"no text at all", "{}", "t", "{ERROR='malformed message'}", ""},

    // Line reading and the end of the headers.
    {"no line end", "'OPTIONS sip:b@x SIP/2.0'", "t",
     "{body='',request={Method='OPTIONS',Request-URI='sip:b@x',SIP-Version='SIP/2.0'}}", ""},
    {"last header without empty line", REQ "'Call-ID: a'", "{t['Call-ID'], t.body}", "{[1]='a',[2]=''}",
     ""},
    {"body after the empty line", REQ "'Call-ID: a\\r\\n\\r\\nv=0\\r\\no=x\\r\\n'", "t.body",
     "'v=0\\r\\no=x\\r\\n'", ""},
    {"lone CR and LF end lines", "'OPTIONS sip:b@x SIP/2.0\\rCall-ID: a\\nSubject: s\\r\\rbody'",
     "{t['Call-ID'], t.Subject, t.body}", "{[1]='a',[2]='s',[3]='body'}", ""},
    {"fold after CR LF, LF and CR", REQ "'Subject: one\\r\\n two\\n\\tthree\\r four\\r\\n\\r\\n'",
     "t.Subject", "'one   two \tthree  four'", ""},
    {"a name with '_' ends the headers", REQ "'Call-ID: a\\r\\nX_Foo: b\\r\\nSubject: s\\r\\n'",
     "{t['Call-ID'], t.Subject, t.body}", "{[1]='a',[3]='Subject: s\\r\\n'}", ""},
    {"blanks before the colon", REQ "'Call-ID \\t: a\\r\\n'", "t['Call-ID']", "'a'", ""},

    // Kinds 1, 3 and 4 and unknown headers.
    {"text keeps trailing blanks", REQ "'Call-ID: \\t abc  \\r\\n'", "t['Call-ID']", "'abc  '", ""},
    {"numbers", REQ "'Expires: 3600\\r\\nMax-Forwards: seventy\\r\\nContent-Length: 12\\r\\n'",
     "{t.Expires, t['Max-Forwards'], t['Content-Length']}", "{[1]=3600,[2]=0,[3]=12}", ""},
    {"later text replaces", REQ "'Subject: a\\r\\nSubject: b\\r\\nX-A: 1\\r\\nX-A: 2\\r\\n'",
     "{t.Subject, t['X-A']}", "{[1]='b',[2]='2'}", ""},
    {"unknown header in upper case", REQ "'X-Foo: bar\\r\\nx-lower:  low\\r\\n'",
     "{t['X-FOO'], t['X-LOWER'], t['X-Foo']}", "{[1]='bar',[2]='low'}", ""},
    {"ignored headers", REQ "'Alert-Info: <http://a/b>\\r\\nAuthentication-Info: x\\r\\n'",
     "{t['Alert-Info'], t['Authentication-Info'], t['ALERT-INFO']}", "{}", ""},
    {"names without regard to case", REQ "'CALL-ID: a\\r\\ncseq: 2 BYE\\r\\n'",
     "{t['Call-ID'], t.CSeq}", "{[1]='a',[2]={Method='BYE',number='2'}}", ""},
    {"compact forms",
     REQ "'i: c1\\r\\nl: 4\\r\\nc: application/sdp\\r\\ne: gzip\\r\\nr: <sip:r>\\r\\nx: 90\\r\\n"
         "s: subj\\r\\nk: timer\\r\\nv: SIP/2.0/UDP h\\r\\nm: <sip:m>\\r\\nF: <sip:f>\\r\\n"
         "t: <sip:t>\\r\\nb: <sip:b>\\r\\n'",
     "{t['Call-ID'], t['Content-Length'], t['Content-Type'], t['Content-Encoding'], "
     "t['Refer-To'], t['Session-Expires'], t.Subject, t.Supported[1], t.Via[1], "
     "t.Contact[1]['addr-spec'], t.From['addr-spec'], t.To['addr-spec'], t['Referred-By']['addr-spec']}",
     "{[1]='c1',[10]='sip:m',[11]='sip:f',[12]='sip:t',[13]='sip:b',[2]=4,[3]='application/sdp',"
     "[4]='gzip',[5]='<sip:r>',[6]='90',[7]='subj',[8]='timer',[9]=' SIP/2.0/UDP h'}",
     ""},

    // Item lists and line lists.
    {"comma items, later lines appended", REQ "'Allow: INVITE, ACK ,BYE\\r\\nAllow: \\tCANCEL\\r\\n'",
     "t.Allow", "{[1]='INVITE',[2]='ACK ',[3]='BYE',[4]='CANCEL'}", ""},
    {"empty item list", REQ "'Supported:\\r\\n'", "t.Supported", "{[1]=''}", ""},
    {"semicolon items, later line replaces",
     REQ "'Accept: text/plain\\r\\nAccept: application/sdp;level=1, text/html\\r\\n'", "t.Accept",
     "{[1]='application/sdp',[2]='level=1, text/html'}", ""},
    {"Via lines appended whole", REQ "'Via: SIP/2.0/UDP a;branch=1\\r\\nv:SIP/2.0/TCP b, c\\r\\n'",
     "t.Via", "{[1]=' SIP/2.0/UDP a;branch=1',[2]='SIP/2.0/TCP b, c'}", ""},
    {"Route and Record-Route", REQ "'Route: <sip:p1;lr>\\r\\nRecord-Route: <sip:p2>\\r\\nRoute: <sip:p3>\\r\\n'",
     "{t.Route, t['Record-Route']}", "{[1]={[1]=' <sip:p1;lr>',[2]=' <sip:p3>'},[2]={[1]=' <sip:p2>'}}",
     ""},

    // CSeq.
    {"CSeq", REQ "'CSeq:   314  INVITE \\r\\n'", "t.CSeq", "{Method='INVITE ',number='314'}", ""},
    {"CSeq without blank", REQ "'CSeq: 314\\r\\n'", "t.CSeq", "nil", ""},

    // Name-addr and parameters.
    {"From quoted display name", REQ "'From: \"Alice A.\" <sip:alice@a>;tag=88;x=y z\\r\\n'", "t.From",
     "{addr-spec='sip:alice@a',display-name='Alice A.',tag='88',x='y'}", ""},
    {"To plain display name", REQ "'To: Bob  Smith \\t<sip:bob@b>\\r\\n'", "t.To",
     "{addr-spec='sip:bob@b',display-name='Bob  Smith'}", ""},
    {"bare addr-spec runs to ';'", REQ "'From: sip:a@x;tag=1\\r\\n'", "t.From",
     "{addr-spec='sip:a@x',tag='1'}", ""},
    {"a parameter name runs to '='", REQ "'To: <sip:t>;lr;tag=x\\r\\n'", "t.To",
     "{addr-spec='sip:t',lr;tag='x'}", ""},
    {"later From replaces", REQ "'From: <sip:1>;tag=a\\r\\nFrom: <sip:2>;tag=b\\r\\n'", "t.From",
     "{addr-spec='sip:2',tag='b'}", ""},
    {"History-Info keeps the first", REQ "'History-Info: <sip:1>;index=1\\r\\nHistory-Info: <sip:2>\\r\\n'",
     "t['History-Info']", "{addr-spec='sip:1',index='1'}", ""},
    {"identities and Diversion",
     REQ "'P-Asserted-Identity: <tel:+49>\\r\\nP-Preferred-Identity: \"P\" <sip:p>\\r\\n"
         "Diversion: <sip:d>;reason=busy\\r\\n'",
     "{t['P-Asserted-Identity'], t['P-Preferred-Identity'], t.Diversion}",
     "{[1]={addr-spec='tel:+49'},[2]={addr-spec='sip:p',display-name='P'},"
     "[3]={addr-spec='sip:d',reason='busy'}}",
     ""},
    {"no closing double quote", REQ "'From: \"Alice <sip:a>\\r\\nCall-ID: c\\r\\n'",
     "{t.From, t['Call-ID']}", "{[2]='c'}",
     "parse_name_addr(): no closing '\"'\nSyntax error in parse_name_addr().\n"},
    {"no '>'", REQ "'To: <sip:a\\r\\n'", "t.To", "nil",
     "parse_name_addr(): no '>'.\nSyntax error in parse_name_addr().\n"},
    {"display name cut to 255", REQ "'From: ' .. string.rep('n', 300) .. ' <sip:a>\\r\\n'",
     "#t.From['display-name']", "255", ""},
    {"addr-spec cut to 2047", REQ "'From: <' .. string.rep('a', 3000) .. '>\\r\\n'",
     "#t.From['addr-spec']", "2047", ""},

    // Contact lists.
    {"Contact wildcard", REQ "'Contact:  *\\r\\n'", "t.Contact", "{[1]={display-name='*'}}", ""},
    {"Contact list",
     REQ "'Contact: \"A\" <sip:a@x>;expires=60 , <sip:b@y>;q=0.5,sip:c@z;k=v, sip:d@w\\r\\n'",
     "t.Contact",
     "{[1]={addr-spec='sip:a@x',display-name='A',expires='60'},[2]={addr-spec='sip:b@y',q='0.5'},"
     "[3]={addr-spec='sip:c@z',k='v'},[4]={addr-spec='sip:d@w'}}",
     ""},
    {"Contact error leaves the header out", REQ "'Contact: <sip:a>\\r\\nm: <sip:b>, <sip:c\\r\\n'",
     "t.Contact", "{[1]={addr-spec='sip:a'}}",
     "parse_name_addr(): no '>'.\nSyntax error in parse_name_addr().\n"},
};

TEST_F(SipModule, ParseHeaders) {
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        // parse fills printed, so the output check has to follow this line.
        EXPECT_EQ(parse(c.message, c.expr, &printed), c.expected);
        EXPECT_EQ(printed, c.printed);
    }
}

// A request start line and a status start line as Lua table fields.
#define RQ "request={Method='OPTIONS', ['Request-URI']='sip:b@x', ['SIP-Version']='SIP/2.0'}, "
// Content-Length stands apart from RQ because some cases need a number in its place or none at
// all; without it the message is still built, but a line is printed. Lua accepts the closing comma
// at the end of a table, so CL can be the last field.
#define CL "['Content-Length']='0', "
// Opens the quote that ser puts around a string; TAIL or the case itself must close it. The
// doubled backslashes are meant to stay visible, because ser spells out CR and LF in the result.
#define HEAD "'OPTIONS sip:b@x SIP/2.0\\r\\n"
// Content-Length comes last and the empty line follows it, so a case puts its expected header
// lines between HEAD and TAIL. Cases with a body or without Content-Length write their own ending.
#define TAIL "Content-Length: 0\\r\\n\\r\\n'"

// Lua gives no fixed order for walking a table. A case therefore leads to at most one header
// besides Content-Length, and an address has at most one parameter after its '>', so that one
// expected text can match; a new case has to keep to this.
struct BuildCase {
    const char *name;
    // Pasted in as the argument of cons_headers, so it need not be a table: one case passes a
    // string.
    const char *table;
    const char *expected;   // ser() of the result
    // Says nothing about success on its own: a message without Content-Length is built and still
    // prints a line.
    const char *printed;
};

// A bad start line refuses the whole message with nil, while an unusable header is left out and
// the rest is built. Status codes must be numbers from 100 to 699: 486.7 is cut to 486, and the
// text '200' does not count. Known text headers are written under their full name, so i becomes
// Call-ID, but addresses and contacts keep the key as given, such as f and m. phone-context goes
// inside the angle brackets as part of the URI, other parameters behind them. In a Contact list,
// '*' ends the output even with an entry after it.
const BuildCase kBuildCases[] = {
    // Start lines and the refusals.
    {"request", "{" RQ CL "}", HEAD TAIL, ""},
    {"response", "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=486.7, ['Reason-Phrase']='Busy Here'}, " CL "}",
     "'SIP/2.0 486 Busy Here\\r\\n" TAIL, ""},
    {"request wins over response",
     "{" RQ "response={['SIP-Version']='SIP/2.0', ['Status-Code']=200, ['Reason-Phrase']='OK'}, " CL "}",
     HEAD TAIL, ""},
    {"start-line keys without regard to case",
     "{REQUEST={method='BYE', ['request-uri']='sip:x', ['sip-version']='SIP/2.0'}, " CL "}",
     "'BYE sip:x SIP/2.0\\r\\n" TAIL, "Warning: neither header string nor header struct found.\n"},
    {"status code 1000 refused",
     "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=1000, ['Reason-Phrase']='x'}, " CL "}", "nil",
     "Status-Code 1000 out of range in LUA headers!\n"},
    {"status code 99 refused",
     "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=99, ['Reason-Phrase']='x'}}", "nil",
     "Status-Code 99 out of range in LUA headers!\n"},
    {"status code 700 refused",
     "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=700, ['Reason-Phrase']='x'}, " CL "}", "nil",
     "Status-Code 700 out of range in LUA headers!\n"},
    {"status code 100, the lowest",
     "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=100, ['Reason-Phrase']='Trying'}, " CL "}",
     "'SIP/2.0 100 Trying\\r\\n" TAIL, ""},
    {"status code 699, the highest",
     "{response={['SIP-Version']='SIP/2.0', ['Status-Code']=699, ['Reason-Phrase']='x'}, " CL "}",
     "'SIP/2.0 699 x\\r\\n" TAIL, ""},
    {"status code as text", "{response={['SIP-Version']='SIP/2.0', ['Status-Code']='200', ['Reason-Phrase']='x'}}",
     "nil", "Unable to find Status-Code in LUA headers!\n"},
    {"missing Request-URI", "{request={Method='BYE', ['SIP-Version']='SIP/2.0'}}", "nil",
     "Unable to find Request-URI in LUA headers!\n"},
    {"neither start line", "{['Call-ID']='a'}", "nil",
     "sip_lua_cons_headers(): Neither request nor response found in SIP table\n"},
    {"no table", "'text'", "nil", "sip_lua_cons_headers(): Neither request nor response found in SIP table\n"},

    // Content-Length and body.
    {"numeric Content-Length", "{" RQ "['Content-Length']=12, body='0123456789\\r\\n'}",
     HEAD "Content-Length: 12\\r\\n\\r\\n0123456789\\r\\n'", ""},
    {"no Content-Length", "{" RQ "}", HEAD "\\r\\n'", "Unable to find Content-Length in LUA headers!\n"},
    {"body only as text", "{" RQ CL "body={}}", HEAD TAIL, ""},

    // Kinds 1, 3 and 4, unknown keys and values of the wrong shape.
    {"text header", "{" RQ CL "['call-id']='a b '}", HEAD "Call-ID: a b \\r\\n" TAIL, ""},
    {"number header", "{" RQ CL "Expires=60}", HEAD "Expires: 60\\r\\n" TAIL, ""},
    {"compact key takes the full name", "{" RQ CL "i='c1'}", HEAD "Call-ID: c1\\r\\n" TAIL, ""},
    {"unknown key as written", "{" RQ CL "['X-FOO']='bar'}", HEAD "X-FOO: bar\\r\\n" TAIL, ""},
    {"ignored header", "{" RQ CL "['Alert-Info']='<http://a>'}", HEAD TAIL, ""},
    {"not headers", "{" RQ CL "sender='UDP4 1.2.3.4 5060', [1]='x', [true]='y'}", HEAD TAIL, ""},
    {"table under a text header", "{" RQ CL "Subject={}}", HEAD TAIL,
     "Warning: neither header string nor header struct found.\n"},
    {"text under a list header", "{" RQ CL "Allow='INVITE, BYE'}", HEAD "Allow: INVITE, BYE\\r\\n" TAIL, ""},

    // Item lists and line lists.
    {"comma items", "{" RQ CL "Allow={'INVITE', 'ACK ', 5}}", HEAD "Allow: INVITE, ACK , 5\\r\\n" TAIL, ""},
    {"semicolon items joined by ';'", "{" RQ CL "Accept={'application/sdp', 'level=1'}}",
     HEAD "Accept: application/sdp;level=1\\r\\n" TAIL, ""},
    {"one Via line per entry", "{" RQ CL "Via={' SIP/2.0/UDP a', 'SIP/2.0/TCP b'}}",
     HEAD "Via:  SIP/2.0/UDP a\\r\\nVia: SIP/2.0/TCP b\\r\\n" TAIL, ""},
    {"Via stops at the first gap", "{" RQ CL "Route={'<sip:1>', nil, '<sip:3>'}}",
     HEAD "Route: <sip:1>\\r\\n" TAIL, ""},

    // CSeq and name-addrs.
    {"CSeq", "{" RQ CL "CSeq={number='7', Method='BYE'}}", HEAD "CSeq: 7 BYE\\r\\n" TAIL, ""},
    {"CSeq without Method", "{" RQ CL "CSeq={number='7'}}", HEAD TAIL,
     "Unable to find Method in LUA headers!\n"},
    {"From", "{" RQ CL "From={['display-name']='A', ['addr-spec']='sip:a@x', tag='9'}}",
     HEAD "From: \"A\"<sip:a@x>;tag=9\\r\\n" TAIL, ""},
    {"From key as written, phone-context inside", "{" RQ CL "f={['addr-spec']='tel:123', ['phone-context']='+49', TAG='t'}}",
     HEAD "f: <tel:123;phone-context=+49>;TAG=t\\r\\n" TAIL, ""},
    {"To with a parameter", "{" RQ CL "To={['addr-spec']='sip:b', user='phone', n=1}}",
     HEAD "To: <sip:b>;user=phone\\r\\n" TAIL, ""},
    {"Diversion like From", "{" RQ CL "Diversion={['addr-spec']='sip:d'}}", HEAD "Diversion: <sip:d>\\r\\n" TAIL,
     ""},
    {"Contact wildcard", "{" RQ CL "Contact={{['display-name']='*'}, {['addr-spec']='sip:x'}}}",
     HEAD "Contact: *\\r\\n" TAIL, ""},
    {"Contact list on one line", "{" RQ CL "m={{['addr-spec']='sip:a', expires='60'}, {['display-name']='B', ['addr-spec']='sip:b'}}}",
     HEAD "m: <sip:a>;expires=60, \"B\"<sip:b>\\r\\n" TAIL, ""},
};

TEST_F(SipModule, ConsHeaders) {
    for (const BuildCase &c : kBuildCases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        EXPECT_EQ(build(c.table, &printed), c.expected);
        EXPECT_EQ(printed, c.printed);
    }
}

// A message of every header kind survives parse, build and parse again. The builder
// writes ": " before a line-list entry, which keeps the blank that followed the colon,
// so each entry comes back with one more leading blank; all else is the same.
TEST_F(SipModule, ParseBuildParse) {
    // Content-Length agrees with the body: v=0 and its line end are 5 bytes, o=- 1 and its line
    // end 7, together 12. The builder writes compact names in full, the fold on one line and Bob
    // in quotes, yet they must parse to the same values. Alert-Info is ignored by the parser, so
    // it is absent from both tables.
    const char *message =
        "'INVITE sip:bob@b.example SIP/2.0\\r\\n"
        "Via: SIP/2.0/UDP a.example:5060;branch=z9hG4bK1\\r\\n"
        "v: SIP/2.0/TCP p.example;branch=z9hG4bK2\\r\\n"
        "Route: <sip:p.example;lr>\\r\\n"
        "Max-Forwards: 70\\r\\n"
        "f: \"Alice\" <sip:alice@a.example>;tag=1928\\r\\n"
        "To: Bob <sip:bob@b.example>\\r\\n"
        "i: a84b4c76e66710\\r\\n"
        "CSeq: 314159 INVITE\\r\\n"
        "m: <sip:alice@192.0.2.4>;expires=60, <sip:alice@192.0.2.5>;q=0.5\\r\\n"
        "History-Info: <sip:bob@b.example>;index=1\\r\\n"
        "Allow: INVITE, ACK, BYE\\r\\n"
        "Accept: application/sdp;level=1, text/plain\\r\\n"
        "Supported: timer\\r\\n"
        "Subject: folded\\r\\n line\\r\\n"
        "X-Custom: one two\\r\\n"
        "Alert-Info: <http://ring>\\r\\n"
        "c: application/sdp\\r\\n"
        "l: 12\\r\\n"
        "\\r\\n"
        "v=0\\r\\no=- 1\\r\\n'";
    ::testing::internal::CaptureStdout();
    // The two tables are compared through ser, because == on Lua tables tests identity, not
    // contents. The loop that pads the Via and Route entries of t1 has to run after cons_headers:
    // the builder adds one blank to whatever it is given, so padding first would leave t2 one
    // ahead again. On a mismatch the chunk returns both tables and the built text, which then
    // appear in the failure of the comparison below.
    std::string same = lua_.one(std::string("local t1 = sip.parse_headers(") + message + ")\n" +
                                R"(
local text = sip.cons_headers(t1)
local t2 = sip.parse_headers(text)
for _, name in ipairs{'Via', 'Route'} do
  for k, v in ipairs(t1[name]) do t1[name][k] = ' ' .. v end
end
if ser(t1) ~= ser(t2) then return ser(t1) .. '\n' .. ser(t2) .. '\n' .. text end
return #t1.Contact .. ' ' .. t1.Subject .. ' ' .. t1['Content-Length']
)");
    // Shows that the match was not between two empty tables: two contacts were read, the folded
    // Subject has three blanks for CR, LF and the blank after them, and Content-Length is 12.
    EXPECT_EQ(same, "2 folded   line 12");
    // Covers both parses and the build, so none of the three may print a warning.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The request of a cons_response case: a request line, the case's header lines and the
// empty line.
#define ASK(headers) "'OPTIONS sip:b@x SIP/2.0\\r\\n" headers "\\r\\n'"
// The headers an answer must copy, one line each. To has no tag here, so the fourth argument of
// cons_response decides whether it gains one. Cases add further lines by placing literals side by
// side, which works with string literals but not with variables.
#define FIVE "Via: SIP/2.0/UDP a;branch=z9hG4bK1\\r\\nFrom: <sip:a@x>;tag=1\\r\\nTo: <sip:b@x>\\r\\n" \
             "Call-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n"
// Serves answers with status 200 and the phrase OK; cases with another status spell out their
// text. Content-Length is 0 whatever the request held, since its body is not copied.
#define ANSWER(lines) "'SIP/2.0 200 OK\\r\\n" lines "Content-Length: 0\\r\\n\\r\\n'"
// Stops before To, the line that changes when a tag is added. A case writes To, Call-ID and CSeq
// itself, as an answer keeps the order of the request.
#define COPIED "Via: SIP/2.0/UDP a;branch=z9hG4bK1\\r\\nFrom: <sip:a@x>;tag=1\\r\\n"

// There is no field for printed text, as this test does not capture stdout; a refused request is
// told by nil alone.
struct ResponseCase {
    const char *name;
    const char *arguments;   // of sip.cons_response, as Lua text
    const char *expected;    // ser() of its result
};

// The tag argument goes to a To without a tag of its own; one inside the angle brackets belongs to
// the URI. With '<sip:b@x;tag=u>', a blank and a tab, the trailing blanks go first and ;tag=d1
// then follows the '>'. Line ends between headers become CR LF, but those of a fold inside a
// header stay as they came. If one of the five headers is absent the result is nil, and a line
// that is no header hides those behind it. Blanks and a fold in a row separate the request line's
// parts once, so they cannot make two parts into three.
const ResponseCase kResponseCases[] = {
    {"the five headers copied in order, the rest left",
     ASK("Via: SIP/2.0/UDP a;branch=z9hG4bK1\\r\\nMax-Forwards: 70\\r\\nv: SIP/2.0/UDP p;branch=z9hG4bK2\\r\\n"
         "i: c1\\r\\nt: <sip:b@x>\\r\\nf: \\\"A\\\" <sip:a@x>;tag=1\\r\\nCSeq: 7 OPTIONS\\r\\n"
         "X-Other: 1\\r\\nContent-Length: 4\\r\\n\\r\\nbody") ", 200, 'OK', 'd1'",
     ANSWER("Via: SIP/2.0/UDP a;branch=z9hG4bK1\\r\\nv: SIP/2.0/UDP p;branch=z9hG4bK2\\r\\ni: c1\\r\\n"
            "t: <sip:b@x>;tag=d1\\r\\nf: \"A\" <sip:a@x>;tag=1\\r\\nCSeq: 7 OPTIONS\\r\\n")},
    {"names in any case", ASK("VIA : v1\\r\\nfrom: f\\r\\nTO: t\\r\\ncall-id: c\\r\\ncseq: 1 X\\r\\n") ", 486, 'Busy Here'",
     "'SIP/2.0 486 Busy Here\\r\\nVIA : v1\\r\\nfrom: f\\r\\nTO: t\\r\\ncall-id: c\\r\\ncseq: 1 X\\r\\n"
     "Content-Length: 0\\r\\n\\r\\n'"},
    {"compact names in upper case", ASK("V: v\\r\\nF: f\\r\\nT: t\\r\\nI: c\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("V: v\\r\\nF: f\\r\\nT: t;tag=d1\\r\\nI: c\\r\\nCSeq: 1 O\\r\\n")},
    {"names one letter off or longer are not copied",
     ASK(FIVE "Tx: 1\\r\\nVib: 2\\r\\nFrum: 3\\r\\nCSex: 4\\r\\nCall-IX: 5\\r\\ne: 6\\r\\nTo-X: 7\\r\\nViaa: 8\\r\\n") ", 200, 'OK'",
     ANSWER(COPIED "To: <sip:b@x>\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n")},
    {"To with a tag keeps it", ASK(FIVE "To: <sip:c@x> ; TAG = t9\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER(COPIED "To: <sip:b@x>;tag=d1\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\nTo: <sip:c@x> ; TAG = t9\\r\\n")},
    {"a tag of the URI is no To tag, blanks at the end go",
     ASK("Via: v\\r\\nFrom: f\\r\\nTo: <sip:b@x;tag=u> \\t\\r\\nCall-ID: c\\r\\nCSeq: 1 OPTIONS\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("Via: v\\r\\nFrom: f\\r\\nTo: <sip:b@x;tag=u>;tag=d1\\r\\nCall-ID: c\\r\\nCSeq: 1 OPTIONS\\r\\n")},
    {"bare To with its tag", ASK("Via: v\\r\\nFrom: f\\r\\nTo: sip:b@x;tag=t\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("Via: v\\r\\nFrom: f\\r\\nTo: sip:b@x;tag=t\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n")},
    {"no tag given, To as it was", ASK(FIVE) ", 100, 'Trying'",
     "'SIP/2.0 100 Trying\\r\\n" COPIED "To: <sip:b@x>\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n"
     "Content-Length: 0\\r\\n\\r\\n'"},
    {"folded lines stay folded, the tag at the end",
     ASK("Via: SIP/2.0/UDP a\\r\\n ;branch=z9hG4bK1\\r\\nFrom: f\\r\\nTo: <sip:b@x>\\r\\n\\t;x=1\\r\\n"
         "Call-ID: c\\r\\nCSeq: 1 OPTIONS\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("Via: SIP/2.0/UDP a\\r\\n ;branch=z9hG4bK1\\r\\nFrom: f\\r\\nTo: <sip:b@x>\\r\\n\t;x=1;tag=d1\\r\\n"
            "Call-ID: c\\r\\nCSeq: 1 OPTIONS\\r\\n")},
    {"a fold at the end of To goes before the tag",
     ASK("Via: v\\r\\nFrom: f\\r\\nTo: <sip:b@x>\\r\\n \\r\\n\\t\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("Via: v\\r\\nFrom: f\\r\\nTo: <sip:b@x>;tag=d1\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n")},
    {"a fold before the colon or in the To tag",
     ASK("Via\\r\\n : v\\r\\nFrom: f\\r\\nTo: t;\\r\\n tag\\n =x\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK', 'd1'",
     ANSWER("Via\\r\\n : v\\r\\nFrom: f\\r\\nTo: t;\\r\\n tag\\n =x\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n")},
    {"lone LF and CR end lines", "'OPTIONS sip:b@x SIP/2.0\\nVia: v\\nFrom: f\\rTo: t;tag=1\\nCall-ID: c\\nCSeq: 1 O\\n\\n', 200, 'OK'",
     ANSWER("Via: v\\r\\nFrom: f\\r\\nTo: t;tag=1\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n")},
    {"headers added, their last line end too", ASK(FIVE) ", 200, 'OK', nil, 'Allow: OPTIONS\\r\\nAccept: application/sdp'",
     ANSWER(COPIED "To: <sip:b@x>\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\nAllow: OPTIONS\\r\\n"
            "Accept: application/sdp\\r\\n")},
    {"empty headers add nothing", ASK(FIVE) ", 200, 'OK', 'd', ''",
     ANSWER(COPIED "To: <sip:b@x>;tag=d\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n")},
    {"no end of the header section", "'OPTIONS sip:b@x SIP/2.0\\r\\n" FIVE "', 200, 'OK'",
     ANSWER(COPIED "To: <sip:b@x>\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n")},
    {"a fold separates the request line's parts", "'OPTIONS\\r\\n sip:b@x\\n\\tSIP/2.0\\r\\n" FIVE "\\r\\n', 200, 'OK'",
     ANSWER(COPIED "To: <sip:b@x>\\r\\nCall-ID: c1\\r\\nCSeq: 7 OPTIONS\\r\\n")},

    // No answer.
    {"a header missing", ASK("Via: v\\r\\nFrom: f\\r\\nTo: t\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK'", "nil"},
    {"a line that is no header ends the section",
     ASK("Via: v\\r\\nFrom: f\\r\\nTo: t\\r\\nnot a header\\r\\nCall-ID: c\\r\\nCSeq: 1 O\\r\\n") ", 200, 'OK'", "nil"},
    {"a response", "'SIP/2.0 200 OK\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"an ACK", "'ACK sip:b@x SIP/2.0\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"an ACK before a fold", "'ACK\\r\\n sip:b@x SIP/2.0\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"a request line of two parts", "'OPTIONS sip:b@x\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"a request line of two parts, its last blank a fold", "'OPTIONS \\r\\n sip:b@x\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"a request line beginning with a blank", "' OPTIONS sip:b@x SIP/2.0\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"a NUL in the request line", "'OPTIONS sip:b\\0 SIP/2.0\\r\\n" FIVE "\\r\\n', 200, 'OK'", "nil"},
    {"no text", "'', 200, 'OK'", "nil"},
};

// The table is followed by one long answer: a Via with 20000 letters and an added header with 9000
// more, which has to come out whole and in order. Lua does the comparison itself, so the test sees
// just true or false and not some 29000 characters.
TEST_F(SipModule, ConsResponse) {
    for (const ResponseCase &c : kResponseCases) {
        SCOPED_TRACE(c.name);
        // The arguments are pasted in as a list, so a case can leave out the tag and the added
        // headers at its end.
        EXPECT_EQ(lua_.one(std::string("return ser(sip.cons_response(") + c.arguments + "))"), c.expected);
    }
    // An answer longer than the interpreter's text buffer, in several of its pieces.
    EXPECT_EQ(lua_.one(R"(
local via = 'Via: SIP/2.0/UDP ' .. string.rep('v', 20000)
local extra = 'X-Long: ' .. string.rep('x', 9000) .. '\r\n'
local fixed = 'From: f\r\nTo: t\r\nCall-ID: c\r\nCSeq: 1 O\r\n'
local answer = sip.cons_response('OPTIONS sip:b@x SIP/2.0\r\n' .. via .. '\r\n' .. fixed .. '\r\n', 200, 'OK', nil, extra)
return answer == 'SIP/2.0 200 OK\r\n' .. via .. '\r\n' .. fixed .. extra .. 'Content-Length: 0\r\n\r\n')"),
              "true");
}

// Wrong arguments raise a Lua error, while a request that gets no answer gives nil: nil as the
// first argument is an error, the empty string is not.
TEST_F(SipModule, ConsResponseArgumentErrors) {
    // 99 and 700 lie just outside the allowed range. A line end in the phrase or the tag is
    // refused, since 'OK\r\nX: 1' would put a header line of its own into the answer; the added
    // headers, the fifth argument, may hold line ends because they are whole lines.
    const struct {
        const char *arguments;
        const char *error;
    } cases[] = {
        {ASK(FIVE) ", 99, 'OK'", "bad argument #2 to 'cons_response' (no status code from 100 to 699)"},
        {ASK(FIVE) ", 700, 'OK'", "bad argument #2 to 'cons_response' (no status code from 100 to 699)"},
        {ASK(FIVE) ", '2x', 'OK'", "bad argument #2 to 'cons_response' (number expected, got string)"},
        {ASK(FIVE) ", 200, 'OK\\r\\nX: 1'", "bad argument #3 to 'cons_response' (holds a line end)"},
        {ASK(FIVE) ", 200, 'OK', 'a\\nb'", "bad argument #4 to 'cons_response' (holds a line end)"},
        {ASK(FIVE) ", 200", "bad argument #3 to 'cons_response' (string expected, got no value)"},
        {"nil, 200, 'OK'", "bad argument #1 to 'cons_response' (string expected, got nil)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // Called without ser, because an error leaves no value to serialize; one turns it into
        // text that begins with "error: ". An answer built in spite of the bad argument would
        // begin with SIP/2.0 and fail the check.
        const std::string got = lua_.one(std::string("return sip.cons_response(") + c.arguments + ")");
        // The error follows the place of the call: "error: [string ...]:1: bad argument ...".
        EXPECT_TRUE(got.starts_with("error: ") && got.ends_with(std::string(":1: ") + c.error)) << got;
    }
}

}  // namespace
}  // namespace dorvel
