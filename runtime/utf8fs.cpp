#include "runtime/utf8fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// The process-wide root prefix. Empty when unset; otherwise it always ends with '/'.
struct Utf8FsRoot {
    char chrootDir[UTF8FS_PATH_SIZE];
    size_t chrootDirLen;  // including the final '/'
};
Utf8FsRoot gRoot;

// Longest prefix accepted before the '/' that may have to be appended.
constexpr size_t kMaxPrefixInput = UTF8FS_PATH_SIZE - 2;

// The prefix is confinement by rewriting alone, so a path whose ".." components walk above
// the top of the tree would leave it; "/a/../b" is fine, it never rises above the top.
bool climbsAboveRoot(std::string_view path) {
    long depth = 0;
    while (!path.empty()) {
        size_t cut = path.find('/');
        std::string_view part = path.substr(0, cut);
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return true;
            depth--;
        } else {
            depth++;
        }
    }
    return false;
}

char *copyPath(const char *path, char *buffer, size_t size) {
    size_t len = strlen(path);
    if (buffer == nullptr || len >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(buffer, path, len + 1);
    return buffer;
}

// Removes "//", "/./" and "segment/../" in place. A "../" right after the first '/' has
// nothing to cancel and stays; a final "." or ".." stays as well.
void normalisePath(char *text) {
    size_t len = strlen(text);
    size_t i = 0;
    while (i < len) {
        if (text[i] != '/') {
            i++;
            continue;
        }
        char *next = text + i + 1;
        if (next[0] == '/') {
            memmove(next, next + 1, len - i - 1);  // the terminator moves along
            len--;
            continue;
        }
        if (next[0] == '.' && next[1] == '/') {
            memmove(next, next + 2, len - i - 2);
            len -= 2;
            continue;
        }
        if (next[0] == '.' && next[1] == '.' && next[2] == '/') {
            size_t q = i;
            while (q > 0 && text[q - 1] != '/') q--;
            if (q == 0) {
                i++;
                continue;
            }
            q--;  // the '/' in front of the segment that ".." cancels
            size_t end = i + 3;  // the '/' that closes "../" survives
            memmove(text + q, text + end, len - end + 1);
            len -= end - q;
            i = q;  // what now follows this '/' may cancel again
            continue;
        }
        i++;
    }
}

// Every regular file below keeps its folders. `path` is one buffer shared by the whole walk,
// so that a deep tree costs no 4 KiB per level of stack; it holds `len` characters on entry
// and on return.
int pruneAt(char *path, size_t len) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;  // unknown contents: never report them as removable
    bool kept = false;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        size_t nameLen = strlen(e->d_name);
        if (len + 1 + nameLen >= UTF8FS_PATH_SIZE) continue;  // cannot be looked at: as a failed stat
        path[len] = '/';
        memcpy(path + len + 1, e->d_name, nameLen + 1);
        struct stat st;
        // A link is not followed: through it the walk would remove folders outside the tree,
        // or loop on a link to an ancestor. The folder holding it cannot be removed anyway.
        if (lstat(path, &st) == 0) {
            if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
                kept = true;
            } else if (S_ISDIR(st.st_mode) && pruneAt(path, len + 1 + nameLen) != 0) {
                kept = true;
            }
        }
        path[len] = '\0';
    }
    closedir(dir);
    if (kept) return 1;
    rmdir(path);  // a leftover socket or fifo makes this fail; nothing of value is lost
    return 0;
}

}  // namespace

// --- Prefix ---

int utf8chroot(const char *prefix) {
    if (prefix == nullptr || prefix[0] == '\0') {
        gRoot.chrootDir[0] = '\0';
        gRoot.chrootDirLen = 0;
        return 0;
    }
    size_t len = strlen(prefix);
    if (len > kMaxPrefixInput) return -1;
    memcpy(gRoot.chrootDir, prefix, len + 1);
    if (gRoot.chrootDir[len - 1] != '/') {
        gRoot.chrootDir[len++] = '/';
        gRoot.chrootDir[len] = '\0';
    }
    gRoot.chrootDirLen = len;
    return 0;
}

int utf8getchroot(char *buffer, size_t size) {
    if (buffer == nullptr || size < gRoot.chrootDirLen + 1) return -1;
    memcpy(buffer, gRoot.chrootDir, gRoot.chrootDirLen + 1);
    return 0;
}

char *utf8_apply_chroot(const char *path, char *buffer, size_t size) {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (gRoot.chrootDirLen == 0) return copyPath(path, buffer, size);
    size_t len = strlen(path);
    if (buffer == nullptr || len + gRoot.chrootDirLen >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (climbsAboveRoot(path)) {
        errno = EACCES;
        return nullptr;
    }
    while (*path == '/') path++;
    memcpy(buffer, gRoot.chrootDir, gRoot.chrootDirLen);
    memcpy(buffer + gRoot.chrootDirLen, path, strlen(path) + 1);
    return buffer;
}

char *utf8_reverse_apply_chroot(const char *path, char *buffer, size_t size) {
    if (path == nullptr) return nullptr;
    if (gRoot.chrootDirLen == 0) return copyPath(path, buffer, size);
    size_t rootLen = gRoot.chrootDirLen - 1;  // the prefix less its final '/'
    if (strncmp(path, gRoot.chrootDir, rootLen) != 0) return nullptr;
    const char *rest = path + rootLen;
    // "/srv/rootx" shares the text of "/srv/root" but lies beside it, not below.
    if (rest[0] != '/' && rest[0] != '\0') return nullptr;
    // The prefix's own folder is the root of the tree seen below it.
    return copyPath(rest[0] == '\0' ? "/" : rest, buffer, size);
}

// --- Wrappers ---

FILE *utf8fopen(const char *path, const char *mode) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return nullptr;
    return utf8fopen_nonchroot(p, mode);
}

int utf8open(const char *path, int flags) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8open_nonchroot(p, flags);
}

int utf8stat(const char *path, struct stat *st) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8stat_nonchroot(p, st);
}

int utf8unlink(const char *path) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8unlink_nonchroot(p);
}

int utf8mkdir(const char *path) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8mkdir_nonchroot(p);
}

int utf8chdir(const char *path) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8chdir_nonchroot(p);
}

int utf8rmdir(const char *path) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8rmdir_nonchroot(p);
}

int utf8rename(const char *from, const char *to) {
    char f[UTF8FS_PATH_SIZE];
    char t[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(from, f, sizeof f) == nullptr) return -1;
    if (utf8_apply_chroot(to, t, sizeof t) == nullptr) return -1;
    return utf8rename_nonchroot(f, t);
}

int utf8chmod(const char *path, mode_t mode) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, p, sizeof p) == nullptr) return -1;
    return utf8chmod_nonchroot(p, mode);
}

// --- Files the engine writes ---

namespace {

// A descriptor from an open with UTF8FS_REGULAR_FLAGS, kept when it is a regular file.
int keptRegular(int fd) {
    if (fd < 0) return -1;
    if (utf8_keep_regular(fd) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

FILE *streamOf(int fd, const char *mode) {
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

}  // namespace

int utf8open_regular(const char *path, int flags) {
    return keptRegular(utf8open(path, flags | UTF8FS_REGULAR_FLAGS));
}

FILE *utf8fopen_regular(const char *path, int flags, const char *mode) {
    if (mode == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    return streamOf(utf8open_regular(path, flags), mode);
}

int utf8openat_regular(int folderFd, const char *name, int flags) {
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return keptRegular(openat(folderFd, name, flags | UTF8FS_REGULAR_FLAGS, 0666));
}

FILE *utf8fopenat_regular(int folderFd, const char *name, int flags, const char *mode) {
    if (mode == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    return streamOf(utf8openat_regular(folderFd, name, flags), mode);
}

int utf8_keep_regular(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    return 0;
}

// The twins check for NULL themselves: the C library's prototypes promise non-null paths.

FILE *utf8fopen_nonchroot(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    return fopen(path, mode);
}

int utf8open_nonchroot(const char *path, int flags) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return open(path, flags, 0666);
}

int utf8stat_nonchroot(const char *path, struct stat *st) {
    if (path == nullptr || st == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return stat(path, st);
}

int utf8unlink_nonchroot(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return unlink(path);
}

int utf8mkdir_nonchroot(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int r = mkdir(path, 0777);
    if (r != 0 && errno != EEXIST) {
        int saved = errno;  // perror may leave errno changed
        perror("mkdir");
        errno = saved;
    }
    return r;
}

int utf8chdir_nonchroot(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return chdir(path);
}

int utf8rmdir_nonchroot(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return rmdir(path);
}

int utf8rename_nonchroot(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return rename(from, to);
}

int utf8chmod_nonchroot(const char *path, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return chmod(path, mode);
}

char *utf8getcwd_nonchroot(char *buffer, size_t size) { return getcwd(buffer, size); }

ssize_t utf8readlink_nonchroot(const char *path, char *buffer, size_t size) {
    if (path == nullptr || buffer == nullptr || size == 0) return -1;
    // readlink cuts silently: asking for all of size tells a text of exactly size - 1
    // characters from a longer one.
    ssize_t n = readlink(path, buffer, size);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return n;
}

// --- Files below a folder ---

// Folder by folder, each opened as what is at the name itself (O_PATH with O_NOFOLLOW gives the
// link, not its target) and entered only when that is a folder. openat2's RESOLVE_NO_SYMLINKS
// would do the same in one call, but seccomp filters and older kernels refuse it; this way needs
// nothing beyond openat.
int utf8open_below(const char *folder, const char *relative, const char **leaf) {
    if (folder == nullptr || relative == nullptr || leaf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int fd = utf8open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *part = relative;
    while (fd >= 0) {
        while (*part == '/') part++;
        const char *slash = strchr(part, '/');
        if (slash == nullptr) break;
        const std::string_view name(part, static_cast<size_t>(slash - part));
        part = slash;
        if (name == ".") continue;
        int error = 0;
        int next = -1;
        char component[NAME_MAX + 1];
        if (name == "..") {
            error = EXDEV;  // it would climb back out; what lies below needs none
        } else if (name.size() > NAME_MAX) {
            error = ENAMETOOLONG;
        } else {
            memcpy(component, name.data(), name.size());
            component[name.size()] = '\0';
            next = openat(fd, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (next < 0) {
                error = errno;
            } else if (fstat(next, &st) != 0) {
                error = errno;
            } else if (!S_ISDIR(st.st_mode)) {
                error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            }
        }
        close(fd);
        fd = next;
        if (error != 0) {
            if (fd >= 0) close(fd);
            errno = error;
            return -1;
        }
    }
    if (fd >= 0) *leaf = part;
    return fd;
}

// --- Directory listing ---

char *utf8_get_first_file(Utf8DirState *state, const char *folder) {
    char p[UTF8FS_PATH_SIZE];
    if (state != nullptr) {
        state->entry = nullptr;
        state->dir = nullptr;
    }
    if (utf8_apply_chroot(folder, p, sizeof p) == nullptr) return nullptr;
    return utf8_get_first_file_nonchroot(state, p);
}

char *utf8_get_first_file_nonchroot(Utf8DirState *state, const char *folder) {
    if (state == nullptr) return nullptr;
    state->entry = nullptr;
    state->dir = folder != nullptr ? opendir(folder) : nullptr;
    return utf8_get_next_file_nonchroot(state);
}

char *utf8_get_next_file_nonchroot(Utf8DirState *state) {
    if (state == nullptr || state->dir == nullptr) return nullptr;
    state->entry = readdir(state->dir);
    return state->entry != nullptr ? state->entry->d_name : nullptr;
}

int utf8_close_dir_nonchroot(Utf8DirState *state) {
    if (state == nullptr || state->dir == nullptr) return 0;
    int r = closedir(state->dir);
    state->dir = nullptr;
    state->entry = nullptr;
    return r;
}

char *utf8_get_first_volume(Utf8DirState * /*state*/) { return nullptr; }
char *utf8_get_first_volume_nonchroot(Utf8DirState * /*state*/) { return nullptr; }
int utf8_get_next_volume_nonchroot(Utf8DirState * /*state*/) { return 0; }
void utf8_close_volume_nonchroot(Utf8DirState * /*state*/) {}

// --- Trees and paths ---

int utf8_prune_tree(const char *folder) {
    char p[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(folder, p, sizeof p) == nullptr) return -1;
    return utf8_prune_tree_nonchroot(p);
}

int utf8_prune_tree_nonchroot(const char *folder) {
    char path[UTF8FS_PATH_SIZE];
    if (folder == nullptr || copyPath(folder, path, sizeof path) == nullptr) return -1;
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/') path[--len] = '\0';
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return pruneAt(path, len);
}

char *utf8fullpath_nonchroot(char *buffer, const char *path, size_t size) {
    if (path == nullptr) return nullptr;
    size_t pathLen = strlen(path);
    char cwd[UTF8FS_PATH_SIZE];
    size_t cwdLen = 0;
    size_t total = pathLen;
    if (path[0] != '/') {
        if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
        cwdLen = strlen(cwd);
        total = cwdLen + 1 + pathLen;
    }
    // A path cut to fit would name some other file: refuse instead.
    if (total >= size) return nullptr;
    char *out = buffer;
    if (out == nullptr) {
        out = static_cast<char *>(MY_MALLOC(total + 1));
        if (out == nullptr) return nullptr;
    }
    if (path[0] != '/') {
        memcpy(out, cwd, cwdLen);
        out[cwdLen] = '/';
        memcpy(out + cwdLen + 1, path, pathLen + 1);
    } else {
        memcpy(out, path, pathLen + 1);
    }
    normalisePath(out);
    return out;
}

char *utf8fullpath(char *buffer, const char *path, size_t size) {
    char rooted[UTF8FS_PATH_SIZE];
    char full[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, rooted, sizeof rooted) == nullptr) return nullptr;
    if (utf8fullpath_nonchroot(full, rooted, sizeof full) == nullptr) return nullptr;
    if (buffer != nullptr) return utf8_reverse_apply_chroot(full, buffer, size);
    char inside[UTF8FS_PATH_SIZE];
    if (utf8_reverse_apply_chroot(full, inside, size < sizeof inside ? size : sizeof inside) == nullptr) return nullptr;
    return MY_STRDUP(inside);
}

int utf8_get_temp_dir(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    const char *dir = getenv("TMPDIR");
    if (copyPath(dir != nullptr ? dir : "/tmp", buffer, size) == nullptr) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int utf8createpath2file(const char *filePath) {
    if (filePath == nullptr) return 0;
    char *folder = MY_STRDUP(filePath);
    if (folder == nullptr) return -1;
    char *slash = strrchr(folder, '/');
    // "/name" sits in the root, which exists; mkdir("") would only print an error.
    if (slash != nullptr && slash != folder) {
        *slash = '\0';
        utf8mkdir(folder);
    }
    MY_FREE(folder);
    return 0;
}

}  // namespace tarvik
