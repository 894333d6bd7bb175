/*
 * Maps fax coding modes to the coder's k and its name, and opens uniquely named debug files in the
 * temporary directory.
 */
#include "faxdoc/page_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "runtime/utf8fs.h"

namespace tarvik {

namespace {

const char *const _kFactorStrings[] = {"mh", "mmr", "mr2", "mr3", "mr4"};
std::atomic<int> dumpCounter{0};

}  // namespace

int getK(int t4Mode) {
    switch (t4Mode) {
    case 1: return 2;  // MR
    case 2: return 1;  // MMR
    default: return 0;
    }
}

const char *kFactorToString(int k) {
    if (k < 0 || k > 4) return "illegal";
    return _kFactorStrings[k];
}

FILE *openDumpFile(const char *name, char *path, size_t pathSize) {
    if (name == nullptr || path == nullptr || pathSize == 0 || strchr(name, '/') != nullptr) return nullptr;
    char dir[4096];
    if (utf8_get_temp_dir(dir, sizeof dir) != 0) return nullptr;
    // The process id keeps processes apart, and the atomic counter keeps threads of one process
    // apart.
    int n = snprintf(path, pathSize, "%s%s%d-%d-%s", dir, "/", static_cast<int>(getpid()), dumpCounter++, name);
    // A truncated path would name a different file, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= pathSize) return nullptr;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    // On success the descriptor belongs to the FILE; on failure it has to be closed here.
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace tarvik
