#pragma once
// Sends standard error (StderrCapture) or standard output (StdoutCapture) into a temporary file
// while it lives; text() stops the capture and returns what was written (also what write(2) put
// on the descriptor).

#include <cstdio>
#include <string>
#include <unistd.h>

namespace tarvik {

class StreamCapture {
public:
    // `stream` is stdout or stderr; the descriptor behind it is the one redirected.
    explicit StreamCapture(FILE *stream) : stream_(stream), fd_(fileno(stream)) {
        fflush(stream_);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~StreamCapture() { text(); }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    std::string text() {
        if (file_ == nullptr) return text_;
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    FILE *stream_;
    int fd_;
    FILE *file_;
    int saved_;
    std::string text_;
};

class StderrCapture : public StreamCapture {
public:
    StderrCapture() : StreamCapture(stderr) {}
};

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture() : StreamCapture(stdout) {}
};

}  // namespace tarvik
