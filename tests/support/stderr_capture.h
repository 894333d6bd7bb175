#pragma once
// Sends standard error into a temporary file while it lives; text() stops the capture and
// returns what was written (also what write(2) put on descriptor 2).

#include <cstdio>
#include <string>
#include <unistd.h>

namespace tarvik {

class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { text(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string text() {
        if (file_ == nullptr) return text_;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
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
    FILE *file_;
    int saved_;
    std::string text_;
};

}  // namespace tarvik
