#pragma once
// A peer program run by a test: its standard output and error come through one pipe that the
// test reads line by line with a time limit; Stop ends it with SIGTERM. Its standard input is
// /dev/null.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace tarvik {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Stop(); }

    // Starts argv[0] (a path) with argv; false when it cannot be started.
    bool Start(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        out_ = fds[0];
        return true;
    }

    // The next line (without its newline) within ms; false at the end or when time runs out.
    bool ReadLine(std::string *line, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                all_ += *line + "\n";
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                if (!buffer_.empty()) buffer_ += '\n';
                else return false;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until one contains what; false when the output ends first.
    bool WaitFor(const std::string &what, std::string *line = nullptr, int ms = 10000) {
        std::string l;
        while (ReadLine(&l, ms)) {
            if (l.find(what) != std::string::npos) {
                if (line != nullptr) *line = l;
                return true;
            }
        }
        return false;
    }

    // Everything until the program ends, then its exit status (-1 when killed).
    int Finish(std::string *rest = nullptr, int ms = 20000) {
        std::string l;
        while (ReadLine(&l, ms)) {}
        if (rest != nullptr) *rest = all_;
        return Wait();
    }

    // Ends the program (SIGTERM) and reaps it; the exit status, or -1.
    int Stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return Wait();
    }

    const std::string &Output() const { return all_; }

private:
    int Wait() {
        int status = -1;
        if (pid_ > 0) {
            waitpid(pid_, &status, 0);
            pid_ = -1;
            status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string all_;
};

}  // namespace tarvik
