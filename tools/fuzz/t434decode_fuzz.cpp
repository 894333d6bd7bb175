// Fuzzes the decoder of received binary-file-transfer messages with a peer's stream: whatever
// the bytes, decoding returns flags and frees everything. Documents that pass every check are
// saved under the names the peer gave them into a private folder, emptied after each input.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "faxdoc/t434.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    T434Stream stream{data, size};
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    int32_t flags = t434dec(saveFolder(), &docs, &stream, nullptr, nullptr, &log);
    if (getenv("T434_FUZZ_VERBOSE")) fprintf(stderr, "flags %d, %d documents\n", flags, docs.count);
    freeDocDetailsList(&docs);
    emptyFolder();
    char *cert = nullptr;
    (void)t434dec_cert(&cert, &stream, nullptr, &log);
    if (cert) MY_FREE(cert);
    return 0;
}
