// Fuzzes the decoder of received binary-file-transfer messages with a peer's stream: whatever
// the bytes, decoding returns flags and frees everything, and it reads what the generated decoder
// reads from the whole message (the receiver hands that decoder the message without its
// documents' contents, which it takes from the stream itself). Documents that pass every check
// are saved under the names the peer gave them into a private folder, emptied after each input.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "faxdoc/t434asn/asn_debug_off.h"  // before the coder's headers
#include "BINARY-DATA-Message.h"
#include "Binary-File.h"
#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/my_malloc.h"

using namespace tarvik;

namespace {

// A folder of its own under $TMPDIR (or /tmp), made on first use and removed at exit.
char gFolder[4096];

void emptyFolder() {
    DIR *dir = opendir(gFolder);
    if (dir == nullptr) return;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") unlink((std::string(gFolder) + "/" + name).c_str());
    }
    closedir(dir);
}

const char *saveFolder() {
    if (gFolder[0] == '\0') {
        const char *tmp = getenv("TMPDIR");
        std::snprintf(gFolder, sizeof gFolder, "%s/t434-fuzz-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (mkdtemp(gFolder) == nullptr) {
            std::perror("t434decode_fuzz: mkdtemp");
            std::abort();
        }
        std::atexit([] {
            emptyFolder();
            rmdir(gFolder);
        });
    }
    return gFolder;
}

// The generated decoder's reading of the whole message: each element's content (none when it
// has none), or false when it refuses the message.
bool decodeWhole(const uint8_t *data, size_t size, std::vector<std::optional<std::string>> *contents) {
    const size_t length = size > t434GetMaxMessageSize() ? 0 : t434BerValueLength({data, size});
    if (length == 0) return false;
    asn_codec_ctx_t ctx{};
    ctx.max_stack_size = ASN__DEFAULT_STACK_MAX;
    BINARY_DATA_Message_t *message = nullptr;
    const asn_dec_rval_t rv = ber_decode(&ctx, &asn_DEF_BINARY_DATA_Message, reinterpret_cast<void **>(&message),
                                         data, length);
    const bool ok = rv.code == RC_OK;
    for (int i = 0; ok && i < message->list.count; i++) {
        const auto *content = message->list.array[i]->data_file_content;
        if (content && content->present == Binary_File__data_file_content_PR_any)
            contents->emplace_back(std::string(reinterpret_cast<const char *>(content->choice.any.buf),
                                               content->choice.any.buf ? (size_t)content->choice.any.size : 0));
        else
            contents->emplace_back(std::nullopt);
    }
    ASN_STRUCT_FREE(asn_DEF_BINARY_DATA_Message, message);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    T434Stream stream{data, size};
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    int32_t flags = t434dec(saveFolder(), &docs, &stream, nullptr, nullptr, &log);
    if (getenv("T434_FUZZ_VERBOSE")) fprintf(stderr, "flags %d, %d documents\n", flags, docs.count);
    std::vector<std::optional<std::string>> whole;
    if (decodeWhole(data, size, &whole) != ((flags & T434_ERR_ASN1) == 0)) abort();
    if ((flags & T434_ERR_ASN1) == 0) {
        if ((size_t)docs.count != whole.size()) abort();
        size_t i = 0;
        for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d;
             d = static_cast<T434DocDetails *>(listGetNext(d)), i++) {
            const std::string got = d->content ? std::string(reinterpret_cast<const char *>(d->content), d->length) : "";
            if (whole[i].has_value() != (d->content != nullptr) || (whole[i] && *whole[i] != got)) abort();
        }
    }
    freeDocDetailsList(&docs);
    emptyFolder();
    char *cert = nullptr;
    (void)t434dec_cert(&cert, &stream, nullptr, &log);
    if (cert) MY_FREE(cert);
    return 0;
}
