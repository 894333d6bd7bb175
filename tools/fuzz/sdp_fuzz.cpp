// Fuzzes the SDP parser with any bytes (a peer's SDP arrives as a length-bounded text) and checks
// what it accepted: the tree's XML and JSON dumps read back, the JSON dump is valid UTF-8, and
// reading a dump and dumping it again gives the same text (for JSON, while the names are valid
// UTF-8). The same bytes also go to the XML and JSON readers of the tree and to the payload map,
// whose inputs are texts of the same origin.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/rtpmap.h"
#include "media/sdp.h"
#include "runtime/assoc_tree.h"
#include "tools/fuzz/fuzz_utf8.h"

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "sdp_fuzz: %s\n", what);
    std::abort();
}

int collect(const char *piece, size_t length, void *context) {
    static_cast<std::string *>(context)->append(piece, length);
    return static_cast<int>(length);
}

std::string xmlOf(const AssocTreeElement *t) {
    std::string out;
    assocTreeDumpXml(t, collect, &out, "SDP");
    return out;
}

std::string jsonOf(const AssocTreeElement *t) {
    std::string out;
    assocTreeDumpJson(t, collect, &out, "SDP");
    return out;
}

// The JSON form keeps types in a "X/" prefix of member names, so a name that already has '/' as
// its second character does not come back as it was; nor does a name that is not valid UTF-8,
// whose stray bytes print as U+FFFD (and may make it another name's equal).
bool jsonSafeNames(const AssocTreeElement *t) {
    for (const AssocTreeElement *c = assocTreeGetFirst(t); c != nullptr; c = assocTreeGetNext(c)) {
        const char *n = assocTreeNameOf(c);
        if (n != nullptr && n[0] != '\0' && n[1] == '/') return false;
        if (n != nullptr && !fuzzWellFormedUtf8(n)) return false;
        if (assocTreeTypeOf(c) == ASSOC_TABLE && !jsonSafeNames(c)) return false;
    }
    return true;
}

void checkDumps(const AssocTreeElement *tree) {
    std::string xml = xmlOf(tree);
    AssocTreeElement *back = assocTreeFromXml(xml.c_str(), nullptr, 0, ':', 0);
    if (back == nullptr) fail("XML dump does not read back");
    if (xmlOf(back) != xml) fail("XML dump reads back into another tree");
    assocTreeDestroy(back);

    std::string json = jsonOf(tree);
    if (!fuzzWellFormedUtf8(json)) fail("JSON dump is not valid UTF-8");
    back = assocTreeFromJson(json.c_str(), nullptr, 0, ':', 0);
    if (back == nullptr) fail("JSON dump does not read back");
    if (jsonSafeNames(tree) && jsonOf(back) != json) fail("JSON dump reads back into another tree");
    assocTreeDestroy(back);
}

void useAccessors(const AssocTreeElement *tree) {
    int count = getCryptoParameterCount(tree);
    for (int i = 0; i < count + 1; i++) {
        int index = i;
        (void)getCryptoParameter(tree, &index, nullptr);
    }
    int index = -1;
    AssocTreeElement *cursor = nullptr;
    (void)getCandidateParameter(tree, &index, &cursor);
    (void)getMediaStringParameter(tree, "rtcp");
    (void)getMediaName(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    AssocTreeElement *tree = sdpParseMsg(text.data(), static_cast<int>(text.size()));
    if (tree != nullptr) {
        checkDumps(tree);
        useAccessors(tree);
        sdpParseFree(tree);
    }
    int32_t rtcp = 0;
    RtpMap *map = sdphBuildRtpMap(text.c_str(), &rtcp, nullptr);
    if (map != nullptr) {
        sockaddr_storage out;
        (void)getDstFromCodec(map, CODEC_G711AR, 8000, &out);
        (void)getDstFromImage(map, &out);
        (void)getFirstSupportedCodecName(map);
        sdphFree(map);
    }
    assocTreeDestroy(assocTreeFromXml(text.c_str(), nullptr, 0, ':', 0));
    assocTreeDestroy(assocTreeFromJson(text.c_str(), nullptr, 0, ':', 0));
    return 0;
}
