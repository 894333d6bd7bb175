/*
 * Exercises file-system wrappers that resolve paths below a process-wide prefix, along with twins
 * ending in _nonchroot that ignore it. Tests of pure path text run on the prefix alone; the others
 * build real files, links and folders in a scratch folder and look at the disk through plain
 * system calls, so a wrapper is not judged by itself. Refusals are checked by return value, often
 * by errno, and by the absence of side effects. Since prefix, working folder and TMPDIR belong to
 * the whole process, the fixtures put them back after each test.
 */
#include "runtime/utf8fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

const char kRoot[] = "/srv/root/";

// Reads back the prefix in force. The failure text does not start with '/', so it cannot pass for
// a prefix that a test expects.
std::string prefixNow() {
    char buf[UTF8FS_PATH_SIZE + 8];
    if (utf8getchroot(buf, sizeof buf) != 0) return "<error>";
    return buf;
}

// The prefix is process-wide: every test that sets it leaves through this TearDown.
class Utf8Prefix : public ::testing::Test {
protected:
    void TearDown() override { utf8chroot(nullptr); }
};

// A scratch folder of our own, the working folder and TMPDIR restored afterwards.
class Utf8Fs : public Utf8Prefix {
protected:
    // A failed assertion here still leads to TearDown, which is why savedCwd_ starts at -1 and
    // dir_ is filled only once the folder exists: both tell TearDown what there is to undo.
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        if (tmp != nullptr) savedTmpdir_ = tmp;
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/utf8fs_test.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated array.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr) << strerror(errno);
        dir_ = name.data();
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
        real_ = real;
        // Kept as a descriptor, so the way back does not depend on the folder's path.
        savedCwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(savedCwd_, 0);
    }

    // The prefix goes first, then the working folder is restored before the tree is deleted. A
    // relative TMPDIR makes dir_ relative too, and it then names the right tree only from the
    // original working folder.
    void TearDown() override {
        Utf8Prefix::TearDown();
        if (savedCwd_ >= 0) {
            EXPECT_EQ(fchdir(savedCwd_), 0);
            close(savedCwd_);
        }
        // The optional tells a TMPDIR that was unset from one that was set but empty.
        if (savedTmpdir_) {
            setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        if (!dir_.empty()) {
            // FTW_DEPTH visits a folder after its contents, so remove() finds it empty. FTW_PHYS
            // reports links instead of following them, which matters because some tests leave
            // links to other folders or to the folder holding them.
            nftw(
                dir_.c_str(),
                [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }

    std::string at(const std::string &rel) const { return dir_ + "/" + rel; }

    // The assertion leaves only this helper; after a failure the test is marked as failed but runs
    // on.
    void makeDir(const std::string &rel) const { ASSERT_EQ(mkdir(at(rel).c_str(), 0777), 0) << rel; }

    // An existing file is cut and rewritten, which lets a loop use this to restore a file between
    // cases.
    void makeFile(const std::string &rel, const std::string &content = "x") const {
        int fd = open(at(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }

    std::string readText(const std::string &rel) const {
        std::string text;
        FILE *f = fopen(at(rel).c_str(), "rb");
        if (f == nullptr) return "<missing>";
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    }

    // lstat looks at the name itself, so a link whose target is missing still exists here, and in
    // isDir a link to a folder does not count as a folder.
    bool exists(const std::string &rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0;
    }

    bool isDir(const std::string &rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // Keeps the permission bits and drops the file type. A failed stat gives 0, which matches none
    // of the modes the tests expect.
    mode_t permissions(const std::string &rel) const {
        struct stat st;
        return stat(at(rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::string dir_;   // as created, below TMPDIR
    std::string real_;  // with symbolic links resolved, as getcwd reports it
    std::optional<std::string> savedTmpdir_;
    int savedCwd_ = -1;
};

// Runs fn with standard error sent into a pipe and returns what was written.
template <typename Fn>
std::string captureStderr(Fn fn) {
    // The pipe is read only after fn returns, so what fn writes has to fit in the pipe's buffer;
    // more would block it for good.
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    // Text buffered earlier must go to the real standard error, not into the capture.
    fflush(stderr);
    int saved = dup(2);
    dup2(fds[1], 2);
    fn();
    fflush(stderr);
    // Restoring descriptor 2 also drops its copy of the pipe's write end. With fds[1] closed as
    // well, the read loop below meets end of file; one write end left open would make it wait
    // forever.
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// The caller makes the first call, since that one exists with and without the prefix, while the
// following calls need only the state. Names are copied at once and sorted, because a directory
// has no fixed order. A null first name gives an empty list.
std::vector<std::string> listNames(Utf8DirState *st, char *first) {
    std::vector<std::string> names;
    for (char *n = first; n != nullptr; n = utf8_get_next_file_nonchroot(st)) names.emplace_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Utf8Prefix, SetGetAndRefuse) {
    char buf[UTF8FS_PATH_SIZE + 8];
    EXPECT_EQ(utf8getchroot(buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(utf8getchroot(buf, 0), -1);

    ASSERT_EQ(utf8chroot("/srv/root"), 0);
    EXPECT_EQ(prefixNow(), kRoot);
    // kRoot has 10 characters, so size 10 lacks room for the terminator and 11 is the smallest
    // that works.
    EXPECT_EQ(utf8getchroot(buf, strlen(kRoot)), -1);
    EXPECT_EQ(utf8getchroot(buf, strlen(kRoot) + 1), 0);
    EXPECT_STREQ(buf, kRoot);

    ASSERT_EQ(utf8chroot(kRoot), 0);
    EXPECT_EQ(prefixNow(), kRoot);  // no second '/'

    // 1 + 4093 characters, the added '/' and the terminator make exactly 4096 bytes. One more
    // character must be refused.
    std::string longest = "/" + std::string(4093, 'a');
    ASSERT_EQ(utf8chroot(longest.c_str()), 0);
    EXPECT_EQ(prefixNow(), longest + "/");
    std::string tooLong = longest + "b";
    EXPECT_EQ(utf8chroot(tooLong.c_str()), -1);
    EXPECT_EQ(prefixNow(), longest + "/");  // the old prefix stays in force

    ASSERT_EQ(utf8chroot(""), 0);
    EXPECT_EQ(prefixNow(), "");
    ASSERT_EQ(utf8chroot("/x"), 0);
    ASSERT_EQ(utf8chroot(nullptr), 0);
    EXPECT_EQ(prefixNow(), "");
}

TEST_F(Utf8Prefix, ApplyAndReverse) {
    struct Case {
        const char *name;
        const char *prefix;  // nullptr: none
        const char *path;
        size_t size;
        const char *want;  // nullptr: refused
        int err;           // errno when refused
    };
    // With a prefix, the depth is followed name by name: "/a/../b" goes to 1 and back to 0 and is
    // accepted, "/a/../../x" would reach -1 and is refused. Accepted dots stay in the result, as
    // nothing is normalised. For the room, 10 bytes of prefix, 4 of "/a/b" and the terminator make
    // 15; 14 is refused although the joined text has only 13 characters, because the dropped slash
    // counts.
    const Case kApply[] = {
        {"absolute", kRoot, "/a/b", 4096, "/srv/root/a/b", 0},
        {"relative", kRoot, "a/b", 4096, "/srv/root/a/b", 0},
        {"leading slashes", kRoot, "//a", 4096, "/srv/root/a", 0},
        {"root itself", kRoot, "/", 4096, "/srv/root/", 0},
        {"just fits", kRoot, "/a/b", 15, "/srv/root/a/b", 0},
        {"leading slash counts", kRoot, "/a/b", 14, nullptr, ENAMETOOLONG},
        {"down and back", kRoot, "/a/../b", 4096, "/srv/root/a/../b", 0},
        {"dots stay level", kRoot, "./x/./..", 4096, "/srv/root/./x/./..", 0},
        {"names with dots", kRoot, "/..a/b../...", 4096, "/srv/root/..a/b../...", 0},
        {"climbs out", kRoot, "../../etc/passwd", 4096, nullptr, EACCES},
        {"climbs from root", kRoot, "/../x", 4096, nullptr, EACCES},
        {"climbs after descent", kRoot, "/a/../../x", 4096, nullptr, EACCES},
        {"bare dotdot", kRoot, "..", 4096, nullptr, EACCES},
        {"dotdot at the end", kRoot, "a/../..", 4096, nullptr, EACCES},
        {"no prefix copies", nullptr, "../x", 5, "../x", 0},
        {"no prefix one short", nullptr, "../x", 4, nullptr, ENAMETOOLONG},
    };
    for (const Case &c : kApply) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(utf8chroot(c.prefix), 0);
        char buf[UTF8FS_PATH_SIZE];
        // Cleared so that a value left by an earlier row cannot pass for this one's.
        errno = 0;
        char *r = utf8_apply_chroot(c.path, buf, c.size);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(errno, c.err);
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(r, c.want);
        }
    }

    // The match has to end at a folder boundary: "/srv/rootx/a" shares the letters but lies beside
    // the prefix. The prefix's own folder becomes "/". Here the size bounds the shortened result,
    // so "/a" needs 3 bytes. The loop does not check errno, so err is 0 throughout.
    const Case kReverse[] = {
        {"below", kRoot, "/srv/root/a/b", 4096, "/a/b", 0},
        {"the prefix's folder", kRoot, "/srv/root", 4096, "/", 0},
        {"beside, same start", kRoot, "/srv/rootx/a", 4096, nullptr, 0},
        {"elsewhere", kRoot, "/srv/a", 4096, nullptr, 0},
        {"just fits", kRoot, "/srv/root/a", 3, "/a", 0},
        {"one short", kRoot, "/srv/root/a", 2, nullptr, 0},
        {"no prefix", nullptr, "/x", 3, "/x", 0},
        {"no prefix one short", nullptr, "/x", 2, nullptr, 0},
    };
    for (const Case &c : kReverse) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(utf8chroot(c.prefix), 0);
        char buf[UTF8FS_PATH_SIZE];
        char *r = utf8_reverse_apply_chroot(c.path, buf, c.size);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(r, c.want);
        }
    }
}

TEST_F(Utf8Prefix, NormaliseAbsolutePaths) {
    struct Case {
        const char *path;
        size_t size;
        const char *want;  // nullptr: refused
    };
    // A ".." cancels the name before it; with none left it stays, so in "/a/b/c/../../../../x"
    // three cancel and the fourth remains as "/../x". A dot or ".." at the very end stays as well.
    // "/a/../b" needs 8 bytes with its terminator, so 7 is refused even though "/b" would fit.
    const Case kCases[] = {
        {"/a//b/./c/../d", 4096, "/a/b/d"},
        {"/../x", 4096, "/../x"},
        {"/a/.", 4096, "/a/."},
        {"/a/..", 4096, "/a/.."},
        {"///a", 4096, "/a"},
        {"/./x", 4096, "/x"},
        {"/a/./../b", 4096, "/b"},
        {"/a/b/../../c", 4096, "/c"},
        {"/a/b/c/../../../../x", 4096, "/../x"},
        {"/a/.b/..c/x", 4096, "/a/.b/..c/x"},
        {"/abc", 5, "/abc"},
        {"/abc", 4, nullptr},     // never a cut path
        {"/a/../b", 7, nullptr},  // the room is measured before normalising
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.path);
        char buf[UTF8FS_PATH_SIZE];
        char *r = utf8fullpath_nonchroot(buf, c.path, c.size);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(r, c.want);
        }
    }
    // Without a buffer the function allocates the result, and the caller has to release it with
    // MY_FREE.
    char *owned = utf8fullpath_nonchroot(nullptr, "/a//b/../c", 4096);
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned, "/a/c");
    MY_FREE(owned);
}

TEST_F(Utf8Prefix, FullPathSeenBelowPrefix) {
    ASSERT_EQ(utf8chroot(kRoot), 0);
    char buf[UTF8FS_PATH_SIZE];
    EXPECT_STREQ(utf8fullpath(buf, "/a/../b", sizeof buf), "/b");
    // With a prefix set, a relative path starts at the prefix, not at the working folder.
    EXPECT_STREQ(utf8fullpath(buf, "a//b/./c", sizeof buf), "/a/b/c");
    EXPECT_STREQ(utf8fullpath(buf, "/", sizeof buf), "/");
    EXPECT_EQ(utf8fullpath(buf, "/../x", sizeof buf), nullptr);
    // Here the size bounds the result the caller sees: "/b" and its terminator fit in 3 bytes
    // though the path given is longer. The twin without the prefix measures the path before
    // normalising.
    EXPECT_STREQ(utf8fullpath(buf, "/a/../b", 3), "/b");
    EXPECT_EQ(utf8fullpath(buf, "/a/../b", 2), nullptr);
    char *owned = utf8fullpath(nullptr, "x/./y", 4096);
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned, "/x/y");
    MY_FREE(owned);
}

TEST_F(Utf8Fs, FullPathOfRelativePath) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char buf[UTF8FS_PATH_SIZE];
    // The working folder is joined in front, hence real_: dir_ may contain links that getcwd
    // reports resolved.
    EXPECT_EQ(std::string(utf8fullpath_nonchroot(buf, "x/../y/./z", sizeof buf)), real_ + "/y/z");
    size_t need = real_.size() + 1 + 2;  // cwd, '/', "ab"
    // need counts characters without the terminator, so it is one byte short and need + 1 is the
    // exact fit.
    EXPECT_EQ(utf8fullpath_nonchroot(buf, "ab", need), nullptr);
    EXPECT_EQ(std::string(utf8fullpath_nonchroot(buf, "ab", need + 1)), real_ + "/ab");
    char *owned = utf8fullpath_nonchroot(nullptr, "ab", sizeof buf);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(std::string(owned), real_ + "/ab");
    MY_FREE(owned);
}

TEST_F(Utf8Fs, PathLengthLimits) {
    // A real file whose absolute path is exactly 4095 characters, reached through folders of
    // 200-character names.
    std::string p = dir_;
    // Each round adds 201 characters and stops once the rest fits in one file name of at most 255.
    // If 256 were left, one more round would leave 55, so the last name cannot become empty.
    while (4095 - p.size() - 1 > 255) {
        p += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
    }
    p += "/" + std::string(4095 - p.size() - 1, 'f');
    ASSERT_EQ(p.size(), 4095u);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);

    FILE *f = utf8fopen(p.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) fclose(f);
    errno = 0;
    // One more character makes 4096, and with the terminator 4097 bytes, over the limit.
    EXPECT_EQ(utf8fopen((p + "g").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // With the prefix, its length and the path's leading '/' count toward the 4096 bytes.
    ASSERT_EQ(utf8chroot(dir_.c_str()), 0);
    // The prefix with its '/' and rel add up to the same 4095 characters as p, so this just fits.
    // Adding a leading '/' names the same file but costs one byte more.
    std::string rel = p.substr(dir_.size() + 1);
    struct stat st;
    EXPECT_EQ(utf8stat(rel.c_str(), &st), 0);
    EXPECT_EQ(utf8stat(("/" + rel).c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Utf8Fs, WrappersWorkBelowPrefix) {
    ASSERT_EQ(utf8chroot(dir_.c_str()), 0);
    ASSERT_EQ(utf8mkdir("/d"), 0);
    EXPECT_TRUE(isDir("d"));

    // The call passes no mode, so the wrapper's default of 0666 applies. The umask is process-wide
    // and is put back before the assertion, which could otherwise leave the test with 027 still
    // set.
    mode_t oldMask = umask(027);
    int fd = utf8open("d/f", O_CREAT | O_EXCL | O_WRONLY);
    umask(oldMask);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    EXPECT_EQ(permissions("d/f"), 0640u);  // 0666 less the umask

    struct stat st;
    ASSERT_EQ(utf8stat("/d/f", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(utf8stat("d/f", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    // The same text without the prefix names nothing.
    EXPECT_EQ(utf8stat_nonchroot("/d/f", &st), -1);

    FILE *f = utf8fopen("/d/f", "r");
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 5u);
    fclose(f);
    EXPECT_STREQ(text, "hello");

    ASSERT_EQ(utf8chmod("/d/f", 0600), 0);
    EXPECT_EQ(permissions("d/f"), 0600u);
    // Both names go through the prefix, and a leading slash makes no difference to either.
    ASSERT_EQ(utf8rename("/d/f", "d/g"), 0);
    EXPECT_FALSE(exists("d/f"));
    EXPECT_TRUE(exists("d/g"));

    ASSERT_EQ(utf8chdir("/d"), 0);
    char cwd[UTF8FS_PATH_SIZE];
    // The twin reports the real working folder, which shows that utf8chdir went below the prefix.
    ASSERT_NE(utf8getcwd_nonchroot(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), real_ + "/d");

    ASSERT_EQ(utf8unlink("/d/g"), 0);
    EXPECT_FALSE(exists("d/g"));
    // The working folder is still d itself, yet "d" is found because it resolves from the prefix.
    // Linux lets a process remove its own working folder when it is empty.
    ASSERT_EQ(utf8rmdir("d"), 0);
    EXPECT_FALSE(exists("d"));
}

// A file the engine writes is the regular file at the name itself or a new one: what else is
// there is refused with its own errno, without blocking, and nothing is written through it.
TEST_F(Utf8Fs, RegularFilesOnlyAreOpenedToWrite) {
    makeFile("target", "link target");
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    makeDir("folder");
    makeFile("older", "an older and longer text");
    makeFile("taken", "taken");
    struct Case {
        const char *name;
        int flags;
        int error;              // 0: opened
        const char *afterward;  // the file's text once "new" is written (opened only)
    };
    // The two fifo rows need different defences. Opening write-only without blocking fails with
    // ENXIO while nobody reads, but Linux opens a fifo read-write at once, so that refusal has to
    // come from looking at what was opened. "taken" shows that O_EXCL keeps its usual meaning.
    const Case cases[] = {
        {"nothing there", O_WRONLY | O_CREAT | O_TRUNC, 0, "new"},
        {"older", O_RDWR | O_CREAT | O_TRUNC, 0, "new"},
        {"taken", O_RDWR | O_CREAT | O_EXCL, EEXIST, nullptr},
        {"link", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, nullptr},
        {"dangling", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, nullptr},
        {"folder", O_WRONLY | O_CREAT | O_TRUNC, EISDIR, nullptr},
        {"fifo", O_WRONLY | O_CREAT | O_TRUNC, ENXIO, nullptr},  // no reader
        {"fifo", O_RDWR, EINVAL, nullptr},                      // opens at once, but is no file
    };
    // At a path, and as a name in the folder (which takes no path: a '/' is refused).
    const int folder = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (bool inFolder : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags) + (inFolder ? " in the folder" : ""));
            // Each case starts from the same state. The old text is longer than "new", so a
            // missing truncation would leave its tail behind. The unlink may find nothing, and its
            // result is ignored.
            makeFile("older", "an older and longer text");
            unlink(at("nothing there").c_str());
            errno = 0;
            // The stream mode has to agree with the access bits in the flags.
            const char *mode = (c.flags & O_ACCMODE) == O_RDWR ? "w+b" : "wb";
            FILE *f = inFolder ? utf8fopenat_regular(folder, c.name, c.flags, mode)
                               : utf8fopen_regular(at(c.name).c_str(), c.flags, mode);
            if (c.error != 0) {
                EXPECT_EQ(f, nullptr);
                EXPECT_EQ(errno, c.error) << strerror(errno);
                if (f != nullptr) fclose(f);
                continue;
            }
            ASSERT_NE(f, nullptr) << strerror(errno);
            // Whatever the wrapper does to avoid blocking while it opens, the caller gets an
            // ordinary blocking descriptor, closed on exec.
            EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            fputs("new", f);
            fclose(f);
            EXPECT_EQ(readText(c.name), c.afterward);
        }
    }
    // The folder really exists, so opening "sub/f" would succeed if the name were passed on;
    // EINVAL can only come from the check on the name.
    makeDir("sub");
    errno = 0;
    EXPECT_EQ(utf8openat_regular(folder, "sub/f", O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(exists("sub/f"));
    close(folder);
    // These see the damage a return value would hide: a target emptied through its link, or a file
    // created at the far end of the dangling one.
    EXPECT_EQ(readText("target"), "link target");
    EXPECT_EQ(readText("taken"), "taken");
    EXPECT_FALSE(exists("nowhere"));
}

// What lies below a folder is reached without a symbolic link at any folder on the way, wherever
// it points; the folder itself is a path like any other, links and prefix included.
TEST_F(Utf8Fs, OpenBelowAFolderFollowsNoLinkBelowIt) {
    makeDir("image");
    makeDir("image/a");
    makeDir("image/a/b");
    makeDir("outside");
    makeFile("image/plain");
    ASSERT_EQ(symlink(at("outside").c_str(), at("image/out").c_str()), 0);
    ASSERT_EQ(symlink("b", at("image/a/inside").c_str()), 0);
    ASSERT_EQ(symlink(at("image").c_str(), at("imagelink").c_str()), 0);
    struct Case {
        const char *folder;
        const char *relative;
        int error;           // 0: opened
        const char *holder;  // the folder that holds the leaf, below the test's folder
        const char *leaf;
    };
    // Links in the folder argument are followed, as the imagelink rows show; below it even
    // "a/inside", which points to its neighbour b, gives ELOOP. ".." gives EXDEV although "a/../x"
    // would stay inside. Extra slashes and single dots are skipped. A missing folder on the way is
    // reported, not created, whereas the leaf need not exist.
    const Case cases[] = {
        {"image", "x", 0, "image", "x"},
        {"image", "a/b/x", 0, "image/a/b", "x"},
        {"imagelink", "a/x", 0, "image/a", "x"},
        {"imagelink/a", "b/x", 0, "image/a/b", "x"},
        {"image", "//a/./b//x", 0, "image/a/b", "x"},
        {"image", "a/", 0, "image/a", ""},
        {"image", "out/x", ELOOP, nullptr, nullptr},
        {"image", "a/inside/x", ELOOP, nullptr, nullptr},
        {"image", "plain/x", ENOTDIR, nullptr, nullptr},
        {"image", "a/../x", EXDEV, nullptr, nullptr},
        {"image", "missing/x", ENOENT, nullptr, nullptr},
        {"missing", "x", ENOENT, nullptr, nullptr},
    };
    for (bool prefixed : {false, true}) {
        ASSERT_EQ(utf8chroot(prefixed ? dir_.c_str() : nullptr), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.folder) + " " + c.relative + (prefixed ? " below the prefix" : ""));
            // The same folder is named in two ways: in full without a prefix, and from "/" once
            // the scratch folder is the prefix.
            const std::string folder = prefixed ? std::string("/") + c.folder : at(c.folder);
            const char *leaf = nullptr;
            errno = 0;
            const int fd = utf8open_below(folder.c_str(), c.relative, &leaf);
            if (c.error != 0) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error) << strerror(errno);
                // On failure the caller's leaf pointer has to stay untouched.
                EXPECT_EQ(leaf, nullptr);
                continue;
            }
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_STREQ(leaf, c.leaf);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // Comparing inode numbers proves which folder was opened, whatever path led there.
            // They are unique only within one file system, which the scratch folder provides.
            struct stat got, want;
            ASSERT_EQ(fstat(fd, &got), 0);
            ASSERT_EQ(stat(at(c.holder).c_str(), &want), 0);
            EXPECT_EQ(got.st_ino, want.st_ino);
            close(fd);
        }
    }
    EXPECT_FALSE(exists("outside/x"));
}

TEST_F(Utf8Fs, TwinsIgnorePrefix) {
    makeDir("jail");
    // The prefix is a folder beside the one used below. A twin that applied it would look for the
    // full path inside the jail and fail.
    ASSERT_EQ(utf8chroot(at("jail").c_str()), 0);
    const std::string plain = at("plain");

    ASSERT_EQ(utf8mkdir_nonchroot(plain.c_str()), 0);
    EXPECT_TRUE(isDir("plain"));
    int fd = utf8open_nonchroot((plain + "/f").c_str(), O_CREAT | O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE *f = utf8fopen_nonchroot((plain + "/f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    EXPECT_EQ(utf8stat_nonchroot((plain + "/f").c_str(), &st), 0);
    EXPECT_EQ(utf8stat((plain + "/f").c_str(), &st), -1);  // looked for inside the jail
    ASSERT_EQ(utf8chmod_nonchroot((plain + "/f").c_str(), 0600), 0);
    EXPECT_EQ(permissions("plain/f"), 0600u);
    ASSERT_EQ(utf8rename_nonchroot((plain + "/f").c_str(), (plain + "/g").c_str()), 0);
    EXPECT_TRUE(exists("plain/g"));

    Utf8DirState ds;
    EXPECT_EQ(listNames(&ds, utf8_get_first_file_nonchroot(&ds, plain.c_str())),
              (std::vector<std::string>{".", "..", "g"}));
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);

    char buf[UTF8FS_PATH_SIZE];
    EXPECT_EQ(std::string(utf8fullpath_nonchroot(buf, (plain + "/./g").c_str(), sizeof buf)), plain + "/g");

    ASSERT_EQ(utf8chdir_nonchroot(plain.c_str()), 0);
    EXPECT_EQ(std::string(utf8getcwd_nonchroot(buf, sizeof buf)), real_ + "/plain");
    // A relative name given to a twin resolves from the working folder, changed two lines above,
    // and not from the prefix.
    ASSERT_EQ(utf8unlink_nonchroot("g"), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(utf8rmdir_nonchroot(plain.c_str()), 0);
    EXPECT_FALSE(exists("plain"));

    makeDir("empty");
    makeDir("empty/sub");
    EXPECT_EQ(utf8_prune_tree_nonchroot(at("empty").c_str()), 0);
    EXPECT_FALSE(exists("empty"));
    // dir_ begins with '/', so this is where a full path would have landed if the prefix had been
    // put in front.
    EXPECT_FALSE(exists("jail" + dir_));  // nothing was made inside the jail on the way
}

TEST_F(Utf8Fs, PathsClimbingOutOfPrefixAreRefused) {
    makeDir("jail");
    makeDir("jail/sub");
    makeFile("jail/f");
    makeFile("secret");
    // Recorded instead of written as 0644, because the umask of whoever runs the test shapes it.
    const mode_t secretMode = permissions("secret");
    ASSERT_EQ(utf8chroot(at("jail").c_str()), 0);

    struct Case {
        const char *path;
        bool allowed;
    };
    // The rule is about the way, not only the end: ".." is allowed as long as the path stays at or
    // below the prefix at each step.
    const Case kCases[] = {
        {"f", true},
        {"/sub/../f", true},
        {"sub/./../f", true},
        {"../secret", false},
        {"/../secret", false},
        {"sub/../../secret", false},
        {"./../secret", false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        // The kernel would find every one of them: a refusal is the wrapper's own.
        ASSERT_EQ(stat(at(std::string("jail/") + c.path).c_str(), &st), 0);
        errno = 0;
        EXPECT_EQ(utf8stat(c.path, &st), c.allowed ? 0 : -1);
        if (!c.allowed) {
            EXPECT_EQ(errno, EACCES);
        }
    }

    EXPECT_EQ(utf8fopen("../secret", "r"), nullptr);
    EXPECT_EQ(utf8open("../secret", O_RDONLY), -1);
    EXPECT_EQ(utf8unlink("../secret"), -1);
    EXPECT_EQ(utf8chmod("../secret", 0777), -1);
    EXPECT_EQ(permissions("secret"), secretMode);
    // A rename is refused when either name climbs out, and neither file may have moved.
    EXPECT_EQ(utf8rename("f", "../moved"), -1);
    EXPECT_EQ(utf8rename("../secret", "stolen"), -1);
    EXPECT_TRUE(exists("jail/f"));
    EXPECT_TRUE(exists("secret"));
    EXPECT_FALSE(exists("moved"));
    EXPECT_FALSE(exists("jail/stolen"));
    EXPECT_EQ(utf8mkdir("../made"), -1);
    EXPECT_FALSE(exists("made"));
    EXPECT_EQ(utf8chdir(".."), -1);
    // This path ends inside the jail but leaves it on the way, so it is refused. The folder is
    // empty, so a call let through would have removed it.
    EXPECT_EQ(utf8rmdir("../jail/sub"), -1);
    EXPECT_TRUE(exists("jail/sub"));
    EXPECT_EQ(utf8_prune_tree("../jail/sub"), -1);
    EXPECT_TRUE(exists("jail/sub"));
    Utf8DirState ds;
    EXPECT_EQ(utf8_get_first_file(&ds, ".."), nullptr);
    // A refused first call still leaves the state fit to be closed.
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);
}

TEST_F(Utf8Fs, PruneTree) {
    struct Case {
        const char *name;
        std::vector<std::string> dirs;   // below the case's folder, made in order
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        const char *prune;
        int want;
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    // The result is 0 when the whole tree went, 1 when something in it had to stay, and -1 when
    // the path is no folder or is missing. In the second case one file keeps d, c, a and t in
    // place, while b, x and e, empty beside them, are removed all the same.
    const Case kCases[] = {
        {"only empty folders", {"t", "t/a", "t/a/b", "t/a/c", "t/a/c/d", "t/e"}, {}, {}, "t", 0, {}, {"t"}},
        {"one file deep down",
         {"t", "t/a", "t/a/b", "t/a/c", "t/a/c/d", "t/a/c/x", "t/e"},
         {"t/a/c/d/file"},
         {},
         "t//",
         1,
         {"t/a/c/d/file"},
         {"t/a/b", "t/a/c/x", "t/e"}},
        {"a file is no folder", {"t"}, {"t/f"}, {}, "t/f", -1, {"t/f"}, {}},
        {"missing folder", {}, {}, {}, "nothing", -1, {}, {}},
        // Links are kept and never followed: the empty folder behind one lies outside the tree,
        // and a link back to the tree's own folder would recurse until the stack ran out.
        {"links are not followed",
         {"outside", "outside/empty", "t", "t/sub"},
         {},
         {{"t/out", "../outside"}, {"t/loop", "."}},
         "t",
         1,
         {"outside/empty", "t/out", "t/loop"},
         {"t/sub"}},
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own base folder, because the names t and outside repeat and files
        // kept by one case would upset the next.
        std::string base = "case" + std::to_string(n++);
        makeDir(base);
        for (const std::string &d : c.dirs) makeDir(base + "/" + d);
        for (const std::string &f : c.files) makeFile(base + "/" + f);
        for (const auto &[name, target] : c.links) {
            ASSERT_EQ(symlink(target.c_str(), at(base + "/" + name).c_str()), 0);
        }
        EXPECT_EQ(utf8_prune_tree_nonchroot(at(base + "/" + c.prune).c_str()), c.want);
        for (const std::string &k : c.kept) EXPECT_TRUE(exists(base + "/" + k)) << k;
        for (const std::string &g : c.gone) EXPECT_FALSE(exists(base + "/" + g)) << g;
    }

    makeDir("p");
    makeDir("p/x");
    makeDir("p/x/y");
    ASSERT_EQ(utf8chroot(dir_.c_str()), 0);
    // The wrapper with the prefix takes a trailing slash as well, and removes the named folder
    // along with its contents.
    EXPECT_EQ(utf8_prune_tree("/p/"), 0);
    EXPECT_FALSE(exists("p"));
}

TEST_F(Utf8Fs, CreatePathToFile) {
    makeDir("x");
    ASSERT_EQ(utf8chroot(dir_.c_str()), 0);
    // Only the folder that is to hold the file is made, here y below the existing x; the file
    // itself is not.
    EXPECT_EQ(utf8createpath2file("/x/y/z.pdf"), 0);
    EXPECT_TRUE(isDir("x/y"));
    EXPECT_EQ(utf8createpath2file("/x/y/z.pdf"), 0);  // already there

    // One level only: a missing grandparent leaves everything as it was.
    std::string err = captureStderr([] { EXPECT_EQ(utf8createpath2file("/q/y/z.pdf"), 0); });
    // The call returned 0 although mkdir failed: the failure shows only on standard error, so a
    // caller learns of it when it opens the file.
    EXPECT_FALSE(exists("q"));
    EXPECT_EQ(err, std::string("mkdir: ") + strerror(ENOENT) + "\n");

    // A bare name or one directly below the root has no folder to create. The listing that follows
    // proves it, since x is still the only entry.
    EXPECT_EQ(utf8createpath2file("plain.pdf"), 0);
    EXPECT_EQ(utf8createpath2file("/top.pdf"), 0);
    Utf8DirState ds;
    EXPECT_EQ(listNames(&ds, utf8_get_first_file(&ds, "/")), (std::vector<std::string>{".", "..", "x"}));
    utf8_close_dir_nonchroot(&ds);
}

TEST_F(Utf8Fs, TempDir) {
    char buf[64];
    // The test changes TMPDIR freely, as TearDown puts the saved value back.
    unsetenv("TMPDIR");
    ASSERT_EQ(utf8_get_temp_dir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp");
    setenv("TMPDIR", "/var/spool/fax", 1);
    // "/var/spool/fax" has 14 characters, so 15 bytes are the least that hold it with its
    // terminator.
    ASSERT_EQ(utf8_get_temp_dir(buf, 15), 0);
    EXPECT_STREQ(buf, "/var/spool/fax");
    // A cut folder name would be some other folder.
    EXPECT_EQ(utf8_get_temp_dir(buf, 14), -1);
    EXPECT_STREQ(buf, "");
}

TEST_F(Utf8Fs, ListDirectory) {
    makeDir("l");
    makeFile("l/one");
    makeDir("l/two");
    const std::vector<std::string> want = {".", "..", "one", "two"};

    Utf8DirState ds;
    EXPECT_EQ(listNames(&ds, utf8_get_first_file_nonchroot(&ds, at("l").c_str())), want);
    // Asking again after the end stays harmless and gives null once more.
    EXPECT_EQ(utf8_get_next_file_nonchroot(&ds), nullptr);
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);
    // Closing clears the handle, which is what lets a second close succeed instead of closing the
    // same directory twice.
    EXPECT_EQ(ds.dir, nullptr);
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);

    // After a failed start, the next and close calls must still work on the state, so callers need
    // no separate path for it. The same state then serves another listing.
    EXPECT_EQ(utf8_get_first_file_nonchroot(&ds, at("missing").c_str()), nullptr);
    EXPECT_EQ(utf8_get_next_file_nonchroot(&ds), nullptr);
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);

    ASSERT_EQ(utf8chroot(dir_.c_str()), 0);
    EXPECT_EQ(listNames(&ds, utf8_get_first_file(&ds, "/l")), want);
    EXPECT_EQ(utf8_close_dir_nonchroot(&ds), 0);

    // There are no volumes to list here, with or without the prefix, and the close call may still
    // follow.
    EXPECT_EQ(utf8_get_first_volume(&ds), nullptr);
    EXPECT_EQ(utf8_get_first_volume_nonchroot(&ds), nullptr);
    EXPECT_EQ(utf8_get_next_volume_nonchroot(&ds), 0);
    utf8_close_volume_nonchroot(&ds);
}

TEST_F(Utf8Fs, ReadLinkAndWorkingFolder) {
    ASSERT_EQ(symlink("target-text", at("l").c_str()), 0);
    char buf[32];
    // The return value is the length without the terminator: 11 for "target-text", which therefore
    // needs 12 bytes. The system's readlink neither terminates the text nor reports that it was
    // cut, so the wrapper has to do both.
    EXPECT_EQ(utf8readlink_nonchroot(at("l").c_str(), buf, 12), 11);
    EXPECT_STREQ(buf, "target-text");
    EXPECT_EQ(utf8readlink_nonchroot(at("l").c_str(), buf, 11), -1);  // needs 11 + terminator
    EXPECT_EQ(utf8readlink_nonchroot(at("missing").c_str(), buf, sizeof buf), -1);
    makeFile("plain");
    // A regular file is not a link, and that is an error like a missing one.
    EXPECT_EQ(utf8readlink_nonchroot(at("plain").c_str(), buf, sizeof buf), -1);

    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char cwd[UTF8FS_PATH_SIZE];
    ASSERT_EQ(utf8getcwd_nonchroot(cwd, sizeof cwd), cwd);
    EXPECT_EQ(std::string(cwd), real_);
    // A buffer that is too small gives null, not a shortened path that would name another folder.
    EXPECT_EQ(utf8getcwd_nonchroot(cwd, 2), nullptr);
}

TEST_F(Utf8Fs, MkdirReportsRealFailuresOnly) {
    // The results start out opposite to what is expected, so a call that did not run shows up as a
    // failure.
    int errMissing = 0, errExists = 0;
    int rMissing = 0, rExists = 0, rNew = -1;
    // errno is saved right after each call, because restoring standard error and the assertions
    // may change it.
    std::string err = captureStderr([&] {
        rMissing = utf8mkdir_nonchroot(at("missing/x").c_str());
        errMissing = errno;
        rExists = utf8mkdir_nonchroot(dir_.c_str());
        errExists = errno;
        rNew = utf8mkdir_nonchroot(at("new").c_str());
    });
    EXPECT_EQ(rMissing, -1);
    EXPECT_EQ(rExists, -1);
    EXPECT_EQ(rNew, 0);
    EXPECT_EQ(errMissing, ENOENT);  // still mkdir's, after the report
    EXPECT_EQ(errExists, EEXIST);
    // Three calls leave a single line: the missing parent is reported, while a folder that already
    // exists returns -1 silently and success prints nothing.
    EXPECT_EQ(err, std::string("mkdir: ") + strerror(ENOENT) + "\n");
    EXPECT_TRUE(isDir("new"));
}

}  // namespace
}  // namespace tarvik
