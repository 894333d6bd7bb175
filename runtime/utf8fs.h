#pragma once
// File-system calls on UTF-8 paths. Paths reach the kernel byte for byte; every wrapper first
// puts an optional process-wide root prefix in front of its path, so that a test or a jailed
// deployment can relocate the engine's whole file tree by rewriting paths alone. Each wrapper
// has a "_nonchroot" twin that uses its path as given.
//
// The prefix is set once, before other threads use the wrappers; it is not locked. The
// wrappers themselves keep no state and may be called from any thread.

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace tarvik {

// Size of every path buffer of this module, the terminator included: a path that needs more
// after the prefix fails without a system call.
constexpr size_t UTF8FS_PATH_SIZE = 4096;

// One directory listing, owned by the caller; close it with utf8_close_dir_nonchroot.
struct Utf8DirState {
    struct dirent *entry;  // the current entry, or NULL
    DIR *dir;              // the open stream, or NULL
};

// --- Prefix ---

// Sets the root prefix; NULL or "" clears it. A '/' is appended when missing. Returns -1, and
// keeps the previous prefix, for a text of more than 4094 characters.
int utf8chroot(const char *prefix);
// Copies the prefix ("" when none) into buffer; -1 when size is not above its length.
int utf8getchroot(char *buffer, size_t size);
// Writes the path to hand to the kernel into buffer (which must not overlap path) and returns
// buffer. With a prefix: the prefix, then path without its leading '/' characters. NULL (errno
// ENAMETOOLONG) when the result does not fit in size; with a prefix also NULL (errno EACCES)
// when the path's ".." components climb above the prefix's root.
char *utf8_apply_chroot(const char *path, char *buffer, size_t size);
// The inverse: strips the prefix (less its final '/') from a path that lies below it and
// copies the rest into buffer. NULL when the path is not below the prefix or does not fit.
char *utf8_reverse_apply_chroot(const char *path, char *buffer, size_t size);

// --- Wrappers: the system call's result, or its failure value when the prefixed path does
// not fit or escapes the prefix ---

[[nodiscard]] FILE *utf8fopen(const char *path, const char *mode);
// Creates files with mode 0666, less the process umask.
[[nodiscard]] int utf8open(const char *path, int flags);
int utf8stat(const char *path, struct stat *st);
int utf8unlink(const char *path);
// Mode 0777; a failure other than EEXIST is also reported on standard error (perror), with
// errno kept for the caller.
int utf8mkdir(const char *path);
int utf8chdir(const char *path);
int utf8rmdir(const char *path);
// Both paths are prefixed.
int utf8rename(const char *from, const char *to);
int utf8chmod(const char *path, mode_t mode);

// --- Files the engine writes ---

// What utf8open_regular adds to open's flags: no symbolic link followed at the name, and no
// waiting for the reader of a FIFO there (which would hold the calling thread until one comes).
constexpr int UTF8FS_REGULAR_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Opens a file to write at the name itself: the regular file there (truncated with O_TRUNC), or
// a new one with O_CREAT (mode 0666 less the umask). `flags` are open's access and creation
// flags (O_WRONLY or O_RDWR, O_CREAT, O_TRUNC, O_EXCL). A symbolic link at the name fails with
// ELOOP, a folder with EISDIR, and any other file that is not regular (a FIFO, a device, a
// socket) with EINVAL or open's own error (ENXIO for a FIFO without a reader); none of them is
// written. Returns a blocking, close-on-exec descriptor, or -1 with errno set.
[[nodiscard]] int utf8open_regular(const char *path, int flags);
// The same as a stream opened with fdopen's `mode`, which must fit `flags` ("wb", "w+b",
// "r+b"). NULL with errno set.
[[nodiscard]] FILE *utf8fopen_regular(const char *path, int flags, const char *mode);
// The same in the folder `folderFd` (utf8open_below gives one): `name` is one component, opened
// with openat and no prefix. A '/' in it fails with EINVAL, since a link at the folders it named
// would be followed.
[[nodiscard]] int utf8openat_regular(int folderFd, const char *name, int flags);
[[nodiscard]] FILE *utf8fopenat_regular(int folderFd, const char *name, int flags, const char *mode);
// For a descriptor opened with UTF8FS_REGULAR_FLAGS by other means (an asynchronous open):
// 0 when it is a regular file, made blocking again; -1 with errno (EINVAL when it is no regular
// file). The descriptor stays open either way.
int utf8_keep_regular(int fd);

[[nodiscard]] FILE *utf8fopen_nonchroot(const char *path, const char *mode);
[[nodiscard]] int utf8open_nonchroot(const char *path, int flags);
int utf8stat_nonchroot(const char *path, struct stat *st);
int utf8unlink_nonchroot(const char *path);
int utf8mkdir_nonchroot(const char *path);
int utf8chdir_nonchroot(const char *path);
int utf8rmdir_nonchroot(const char *path);
int utf8rename_nonchroot(const char *from, const char *to);
int utf8chmod_nonchroot(const char *path, mode_t mode);
// getcwd: buffer, or NULL.
char *utf8getcwd_nonchroot(char *buffer, size_t size);
// The link's text, terminated, and its length; -1 when readlink fails or the text needs more
// than size - 1 characters.
ssize_t utf8readlink_nonchroot(const char *path, char *buffer, size_t size);

// --- Files below a folder ---

// Opens the folder that holds the last component of `relative`, which lies below `folder`: the
// folder is a path (prefixed; a symbolic link in it, or at it, is followed as in any path), and
// from there `relative`'s folders are entered one by one without following a symbolic link at any
// of them, so that what is opened in the result lies below `folder` however the tree beneath it
// is linked. Empty and "." components are passed over. Returns a close-on-exec O_PATH descriptor
// of that folder, for the *at calls, and points *leaf at the last component inside `relative` (""
// when it ends in '/'); or -1 with errno: ELOOP for a symbolic link at a folder component,
// ENOTDIR for anything else there that is no folder, EXDEV for a ".." component, or the open's.
[[nodiscard]] int utf8open_below(const char *folder, const char *relative, const char **leaf);

// --- Directory listing ---

// Opens folder into state and returns the first entry's name ("." and ".." included), or
// NULL when the folder cannot be opened or is empty. A name stays valid until the next call
// on the same state. The caller closes the state even when NULL came back.
char *utf8_get_first_file(Utf8DirState *state, const char *folder);
char *utf8_get_first_file_nonchroot(Utf8DirState *state, const char *folder);
// The next entry's name, or NULL at the end.
char *utf8_get_next_file_nonchroot(Utf8DirState *state);
// closedir's result, or 0 when no stream is open.
int utf8_close_dir_nonchroot(Utf8DirState *state);

// Drive letters do not exist here: the first two return NULL, the third 0, the last nothing.
char *utf8_get_first_volume(Utf8DirState *state);
char *utf8_get_first_volume_nonchroot(Utf8DirState *state);
int utf8_get_next_volume_nonchroot(Utf8DirState *state);
void utf8_close_volume_nonchroot(Utf8DirState *state);

// --- Trees and paths ---

// Removes folder and every folder below it that holds no regular file anywhere beneath; files
// are never removed and symbolic links are never followed (a link counts as kept). Returns 0
// when nothing was kept (the folder was handed to rmdir), 1 when something was kept, -1 when
// folder is not a folder or cannot be listed.
int utf8_prune_tree(const char *folder);
int utf8_prune_tree_nonchroot(const char *folder);

// Makes the absolute, normalised form of path ("//", "/./" and "x/../" removed; a final "."
// or ".." is kept) in buffer, or in a new text from the tracking allocator (MY_FREE) when
// buffer is NULL. NULL when the result needs size characters or more, or getcwd fails.
char *utf8fullpath_nonchroot(char *buffer, const char *path, size_t size);
// The same, worked out below the prefix: the result is the path as seen inside it.
char *utf8fullpath(char *buffer, const char *path, size_t size);

// Copies TMPDIR, or "/tmp" when it is unset, into buffer. Returns 0, or -1 with buffer empty
// when the text needs size characters or more.
int utf8_get_temp_dir(char *buffer, size_t size);
// Makes the folder that holds filePath, one level only, with utf8mkdir (a mkdir failure is not
// passed on). Returns 0, or -1 when memory runs out.
int utf8createpath2file(const char *filePath);

}  // namespace tarvik
