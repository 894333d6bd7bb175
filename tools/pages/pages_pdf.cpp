// PDF documents go through ghostscript: it renders every page into one G4 TIFF at the fax
// resolution in a folder of our own, which the TIFF reader then takes page by page.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "tools/pages/pages_int.h"

extern char **environ;

namespace tarvik {
namespace {

// Where PATH finds `program`, or "".
std::string findProgram(const char *program) {
    const char *path = getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A folder of our own for ghostscript's output, removed with what is in it.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Runs `argv` with its standard output on /dev/null; its exit status, or -1 when it could not
// be started or did not exit.
int runQuiet(const std::string &program, std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int pagesReadPdf(const char *path, int lpi, const PageFn &fn, std::string *why) {
    const std::string gs = findProgram("gs");
    if (gs.empty()) {
        *why = std::string(path) +
               " is a PDF document, which ghostscript renders: install ghostscript (apt-get install ghostscript)";
        return PAGES_CANNOT_RUN;
    }
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/Tarvik-pages.XXXXXX";
    TempFolder temp;
    if (mkdtemp(folder.data()) == nullptr) {
        *why = "cannot make a folder for ghostscript's pages (" + folder + "): " + strerror(errno);
        return PAGES_CANNOT_RUN;
    }
    temp.path = folder;
    const std::string rendered = folder + "/pages.tif";
    // -dAdjustWidth=0: the page as wide as it is, not stretched to 1728 dots by the device; it is
    // centred or scaled down as every image is.
    std::vector<std::string> args = {
        "gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sstdout=%stderr", "-sDEVICE=tiffg4", "-dAdjustWidth=0",
        "-r" + std::to_string(PAGES_DOTS_PER_INCH) + "x" + std::to_string(lpi), "-sOutputFile=" + rendered, "-f",
        path};
    const int status = runQuiet(gs, args);
    if (status != 0) {
        *why = std::string(path) + ": ghostscript (" + gs + ") could not render it" +
               (status > 0 ? " (exit status " + std::to_string(status) + ")" : "");
        return PAGES_BAD_INPUT;
    }
    // A document that is no PDF at all leaves ghostscript without pages, yet exiting with 0.
    if (access(rendered.c_str(), F_OK) != 0) {
        *why = std::string(path) + ": ghostscript (" + gs + ") made no page of it";
        return PAGES_BAD_INPUT;
    }
    return pagesReadTiff(rendered.c_str(), path, fn, why);
}

}  // namespace tarvik
