// The documents of a binary file transfer: records, generated names, the folder scan, loading
// and saving files, and the job's log buffer.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/my_malloc.h"
#include "runtime/time.h"
#include "runtime/utf8fs.h"

namespace tarvik {

namespace {

// Smallest received document whose check is started on a thread of its own (it is written
// to a file first).
constexpr size_t kStartOnThreadBytes = 1u << 20;

// The one state shared between jobs: the counter of generated names.
struct T434Names {
    std::mutex lock;
    int counter = 0;
};
T434Names names;

std::atomic<size_t> maxMessageSize{64u << 20};

bool endsWithPdf(const char *name) {
    size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".pdf") == 0;
}

// folder + "/" + name as a tracking-allocator text, or NULL.
char *joinPath(const char *folder, const char *name) {
    size_t size = strlen(folder) + strlen(name) + 2;
    auto *path = static_cast<char *>(MY_MALLOC(size));
    if (path) snprintf(path, size, "%s%c%s", folder, '/', name);
    return path;
}

// Writes all bytes; false on an error.
bool writeAll(int fd, const uint8_t *p, size_t left) {
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Gives the unnamed file tmp (closed here) its name in folder: a saveFile result, or 1 when
// it could not be linked for another reason than a taken name.
int linkIntoFolder(int tmp, const char *folder, const char *name) {
    int dir = utf8open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", tmp);
    int linked = dir >= 0 ? linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) : -1;
    int err = errno;
    int rc = close(tmp);
    if (linked == 0 && rc != 0) unlinkat(dir, name, 0);
    if (dir >= 0) close(dir);
    if (linked == 0) return rc == 0 ? T434_SAVE_OK : T434_SAVE_WRITE_FAILED;
    return err == EEXIST ? T434_SAVE_CREATE_FAILED : 1;
}

}  // namespace

int printLogBuf(T434LogBuffer *buffer, const char *fmt, ...) {
    if (!buffer) return -1;
    int room = buffer->capacity - buffer->used;
    va_list args;
    va_start(args, fmt);
    int n = room > 0 ? vsnprintf(buffer->text + buffer->used, (size_t)room, fmt, args) : 0;
    va_end(args);
    if (n < 0) return n;
    if (room <= 0 || buffer->used + n + 1 > buffer->capacity) {
        if (buffer->capacity > 0) buffer->text[buffer->capacity - 1] = '\0';
        buffer->used = buffer->capacity;
    } else {
        buffer->used += n + 1;
    }
    return n;
}

size_t t434GetMaxMessageSize() { return maxMessageSize.load(std::memory_order_relaxed); }
void t434SetMaxMessageSize(size_t bytes) { maxMessageSize.store(bytes, std::memory_order_relaxed); }

const char *t434ErrorString(int32_t flags) {
    switch (flags) {
    case T434_OK: return "T.434 operation successful";
    case T434_ERR_ASN1: return "T.434 ASN.1 decoding failed";
    case T434_ERR_ILLEGAL_CONTENT: return "T.434 illegal content";
    case T434_ERR_FILE_SAVING: return "T.434 file saving failed";
    case T434_ERR_INVALID_SIGNATURE: return "T.434 invalid signature";
    case T434_ERR_ILLEGAL_ARGUMENTS: return "T.434 illegal arguments";
    case T434_ERR_UNTRUSTED: return "T.434 untrusted";
    case T434_ERR_INSECURE: return "T.434 insecure";
    case T434_ERR_OUT_OF_MEMORY: return "T.434 out of memory";
    case T434_ERR_NO_CRYPTO_INFO: return "T.434 no cryptographic information";
    case T434_ERR_MISSING_CRYPTO_DATA: return "T.434 missing cryptographic data";
    case T434_ERR_ILLEGAL_AES_KEY: return "T.434 illegal AES key";
    case T434_ERR_NOT_OWN_CERT: return "T.434 not own certificate";
    case T434_ERR_REMOTE_CERT_VERIFY: return "T.434 remote certificate verification failed";
    case T434_ERR_DECRYPT: return "T.434 decrypt error";
    default: return "T.434 unkown error (bug?)";
    }
}

char *t434GetTempName(const char *folder, const char *extension) {
    if (!extension) extension = ".pdf";
    size_t size = (folder ? strlen(folder) : 0) + 129 + strlen(extension);
    auto *name = static_cast<char *>(MY_MALLOC(size));
    if (!name) return nullptr;
    int counter;
    {
        std::lock_guard<std::mutex> guard(names.lock);
        counter = names.counter++;
    }
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%02d%02d%02d-%02d%02d%02d-%d", tm.tm_year % 100, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)getpid());
    if (folder)
        snprintf(name, size, "%s%cdoc-%s-%d%s", folder, '/', stamp, counter, extension);
    else
        snprintf(name, size, "doc-%s-%d%s", stamp, counter, extension);
    return name;
}

void t434FreeTempName(char *name) {
    if (name) MY_FREE(name);
}

char *allocString(const char *text) { return text ? MY_STRDUP(text) : nullptr; }

T434DocDetails *getDocDetails(const char *folder, const char *name) {
    if (!folder || !name) return nullptr;
    char *path = joinPath(folder, name);
    if (!path) return nullptr;
    struct stat st {};
    int rc = utf8stat(path, &st);
    MY_FREE(path);
    if (rc != 0) return nullptr;
    auto *doc = static_cast<T434DocDetails *>(MY_CALLOC(1, sizeof(T434DocDetails)));
    if (!doc) return nullptr;
    doc->presentedFilename = allocString(name);
    doc->realFilename = allocString(name);
    char host[257] = {};
    gethostname(host, 256);
    doc->machine = allocString(host);
    if (!doc->presentedFilename || !doc->realFilename || !doc->machine) {
        freeDocDetails(doc);
        return nullptr;
    }
    doc->timeOfCreation = st.st_ctime;
    doc->timeOfModification = st.st_mtime;
    doc->timeOfLastAccess = st.st_atime;
    doc->length = (uint64_t)st.st_size;
    return doc;
}

int addDocsFromFolder(const char *folder, ListHead *documents) {
    if (!folder) return -597;
    Utf8DirState dir {};
    for (char *name = utf8_get_first_file(&dir, folder); name; name = utf8_get_next_file_nonchroot(&dir)) {
        if (!endsWithPdf(name)) continue;
        T434DocDetails *doc = getDocDetails(folder, name);
        if (doc) listInsertAtTail(documents, doc);
    }
    utf8_close_dir_nonchroot(&dir);
    return 0;
}

int loadDocumentDetails(const char *folder, T434DocDetails *document) {
    if (!document) return -439;
    if (!folder || !document->realFilename) return -450;
    char *path = joinPath(folder, document->realFilename);
    if (!path) return -445;
    struct stat st {};
    int rc = utf8stat(path, &st);
    MY_FREE(path);
    if (rc != 0) return -450;
    if (document->timeOfCreation == 0) document->timeOfCreation = st.st_ctime;
    if (document->timeOfModification == 0) document->timeOfModification = st.st_mtime;
    if (document->timeOfLastAccess == 0) document->timeOfLastAccess = st.st_atime;
    document->length = (uint64_t)st.st_size;
    return 0;
}

int updateDocsInList(const char *folder, ListHead *documents) {
    if (!folder) return -620;
    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(documents)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        if (loadDocumentDetails(folder, doc) != 0) return -625;
    }
    return 0;
}

int loadFileContents(T434DocDetails *document, const char *folder) {
    if (!document || !folder || !document->realFilename) return -648;
    char *path = joinPath(folder, document->realFilename);
    if (!path) return -641;
    FILE *f = utf8fopen(path, "rb");
    MY_FREE(path);
    if (!f) return -648;
    // A message carries at most what a receiver accepts; a larger file cannot travel.
    if (document->length == 0 || document->length > t434GetMaxMessageSize()) {
        fclose(f);
        return document->length == 0 ? -660 : -653;
    }
    auto *buffer = static_cast<uint8_t *>(malloc((size_t)document->length));
    if (!buffer) {
        fclose(f);
        return -653;
    }
    size_t length = (size_t)document->length;
    size_t got = 0;
    while (got < length) {
        size_t n = fread(buffer + got, 1, length - got, f);
        if (n == 0) break;
        got += n;
    }
    fclose(f);
    if (got != length) {
        free(buffer);
        return -660;
    }
    free(document->content);
    document->content = buffer;
    return 0;
}

int t434IsInfoName(const char *presentedFilename) {
    return presentedFilename && strcasecmp(presentedFilename, "info.json") == 0;
}

T434DocDetails *removeInfoDoc(ListHead *documents) {
    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(documents)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        if (t434IsInfoName(doc->presentedFilename))
            return static_cast<T434DocDetails *>(listRemoveElement(documents, doc));
    }
    return nullptr;
}

void freeDocDetails(T434DocDetails *document) {
    if (!document) return;
    for (char *text : {document->realFilename, document->presentedFilename, document->nameOfCreator,
                       document->nameOfLastModifier, document->nameOfLastReader, document->machine,
                       document->recipient, document->userVisibleString}) {
        if (text) MY_FREE(text);
    }
    free(document->content);
    MY_FREE(document);
}

void copyDocList(ListHead *destination, ListHead *source) {
    listInitHead(destination, nullptr, nullptr, nullptr);
    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(source)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        auto *copy = static_cast<T434DocDetails *>(MY_MALLOC(sizeof(T434DocDetails)));
        if (!copy) continue;
        *copy = *doc;
        copy->links = {};
        listInsertAtTail(destination, copy);
    }
}

void freeDocList(ListHead *list) {
    while (void *copy = listRemoveFirst(list)) MY_FREE(copy);
}

void freeDocDetailsList(ListHead *list) {
    while (void *doc = listRemoveFirst(list)) freeDocDetails(static_cast<T434DocDetails *>(doc));
}

int saveFile(const char *folder, const T434DocDetails *document) {
    return t434SaveFileChecked(folder, document, nullptr);
}

namespace {

// Writes the document to an unnamed file of the folder (kept in save->tmp) and starts its check
// from that file, or from memory when there is no such file.
void startEarlyCheck(const uint8_t *bytes, size_t length, const char *folder, T434EarlySave *save) {
    int tmp = folder && *folder ? utf8open(folder, O_RDWR | O_TMPFILE | O_CLOEXEC) : -1;
    if (tmp >= 0 && !writeAll(tmp, bytes, length)) {
        close(tmp);
        tmp = -1;
    }
    save->tmp = tmp;
    // Not started: the pid stays -1 and the document is checked when it is saved.
    if (tmp >= 0)
        (void)t434StartPdfCheckOfFile(tmp, length, &save->check);
    else
        (void)t434StartPdfCheck(bytes, length, &save->check);
}

}  // namespace

int t434StartEarlySave(const T434DocDetails *document, T434EarlySave *save, const char *folder) {
    if (!document || !document->content) return -1;
    const uint8_t *bytes = document->content;
    size_t length = (size_t)document->length;
    if (length >= kStartOnThreadBytes) {
        try {
            save->worker = std::thread([save, bytes, length, folder] { startEarlyCheck(bytes, length, folder, save); });
            return 0;
        } catch (...) {
            // No thread: the check is started here.
        }
    }
    startEarlyCheck(bytes, length, folder, save);
    return save->check.pid >= 0 ? 0 : -1;
}

void t434AbandonEarlySave(T434EarlySave *save) {
    if (save->worker.joinable()) save->worker.join();
    t434AbandonPdfCheck(&save->check);
    if (save->tmp >= 0) close(save->tmp);
    save->tmp = -1;
}

int t434SaveFileChecked(const char *folder, const T434DocDetails *document, T434EarlySave *started) {
    // What was started early is not wanted when the document fails before its check; nor is a
    // check started here that is left unfinished.
    struct Abandon {
        T434EarlySave *save;
        ~Abandon() {
            if (save) t434AbandonEarlySave(save);
        }
    } abandon{started};
    T434EarlySave here;
    Abandon abandonHere{&here};
    if (!document) return T434_SAVE_NO_RECORD;
    const char *name = document->realFilename;
    if (!name) return T434_SAVE_NO_NAME;
    if (!folder || !*folder) return T434_SAVE_NO_FOLDER;
    if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return T434_SAVE_ILLEGAL_NAME;
    if (strlen(name) <= 4) return T434_SAVE_NAME_TOO_SHORT;
    if (!endsWithPdf(name)) return T434_SAVE_NOT_PDF_NAME;
    if (document->length <= 3 || !document->content) return T434_SAVE_TOO_SMALL;
    if (started && started->worker.joinable()) started->worker.join();
    if (!started || started->check.pid < 0) {
        // Not started early (or it could not be): the same way now, so that the checker reads
        // the file the document is saved from rather than a copy of its own.
        startEarlyCheck(document->content, (size_t)document->length, folder, &here);
        started = &here;
    }
    if (started->check.pid >= 0) {
        // The bytes go to an unnamed file in the folder (the one the checker read, or one written
        // while it parses), which gets the document's name only when the check accepts it.
        // Whatever goes wrong on this way is left to the plain way below (all but a name that
        // is taken).
        int tmp = started->tmp;
        started->tmp = -1;
        bool written = tmp >= 0;
        if (tmp < 0) {
            tmp = utf8open(folder, O_WRONLY | O_TMPFILE | O_CLOEXEC);
            written = tmp >= 0 && writeAll(tmp, document->content, (size_t)document->length);
        }
        if (t434FinishPdfCheck(&started->check, 1) != 0) {
            if (tmp >= 0) close(tmp);
            return T434_SAVE_NOT_PDF;
        }
        if (written) {
            int rc = linkIntoFolder(tmp, folder, name);
            if (rc != 1) return rc;
        } else if (tmp >= 0) {
            close(tmp);
        }
    } else {
        return T434_SAVE_NOT_PDF;  // no checker could be had: nothing unchecked is kept
    }
    char *path = joinPath(folder, name);
    if (!path) return T434_SAVE_NO_MEMORY;
    int fd = utf8open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        MY_FREE(path);
        return T434_SAVE_CREATE_FAILED;
    }
    bool written = writeAll(fd, document->content, (size_t)document->length);
    int rc = close(fd);
    if (!written || rc != 0) {
        // Half a PDF is of no use to anybody and would only be mistaken for the document.
        utf8unlink(path);
        MY_FREE(path);
        return T434_SAVE_WRITE_FAILED;
    }
    MY_FREE(path);
    return T434_SAVE_OK;
}

}  // namespace tarvik
