// Fuzzes the decoder of received binary-file-transfer messages with a peer's stream: whatever
// the bytes, decoding returns flags and frees everything (nothing is saved: the folder does
// not exist, so even a message that decodes only reaches the file check).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "faxdoc/t434.h"
#include "runtime/my_malloc.h"

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    T434Stream stream{data, size};
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    int32_t flags = t434dec("/nonexistent-t434-fuzz-folder", &docs, &stream, nullptr, nullptr, &log);
    if (getenv("T434_FUZZ_VERBOSE")) fprintf(stderr, "flags %d, %d documents\n", flags, docs.count);
    freeDocDetailsList(&docs);
    char *cert = nullptr;
    (void)t434dec_cert(&cert, &stream, nullptr, &log);
    if (cert) MY_FREE(cert);
    return 0;
}
