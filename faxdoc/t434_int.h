#pragma once
// Internals of the binary file transfer shared by its files, the fuzz targets and the tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "faxdoc/t434.h"

namespace tarvik {

// The octets of the BER value at the start of the bytes (a received message, whatever follows
// it), or 0 when its structure breaks a rule of BER or nests deeper than any message: the
// generated decoder is handed only a value that passed.
[[nodiscard]] size_t t434BerValueLength(std::span<const uint8_t> bytes);

// A document's content that the skeleton of a message leaves out: its octets in the received
// bytes.
struct T434LeftOut {
    const uint8_t *data = nullptr;
    size_t length = 0;
    bool leftOut = false;
};
// The message for the generated decoder with the documents' contents left empty, so that it
// does not copy them: a content in its usual form (a primitive OCTET STRING, the first value
// inside an element's [30]) becomes an empty one, and contents[i] says where element i's lies
// (leftOut false: it stayed in the skeleton). Every other octet is kept, and the lengths around
// a content are made anew. value: what t434BerValueLength accepted. false when memory is short.
[[nodiscard]] bool t434BerSkeleton(std::span<const uint8_t> value, std::vector<uint8_t> *skeleton,
                                   std::vector<T434LeftOut> *contents);

// Parses the bytes as a PDF in this process (the checker process of checkpdf, and the bench's
// floor): 0 with the version text, or -1. Every exception of the parser is caught.
int t434CheckPdfInProcess(const uint8_t *bytes, size_t length, char *version, size_t versionSize);

// checkpdf in two halves, so that the receiver can go on with the document while a checker
// parses it: start hands the bytes to a checker process (0, or -1 when none could be had or the
// bytes are out of range); finish waits for its verdict exactly as checkpdf does; abandon kills
// a checker whose verdict is no longer wanted. Every started check is finished or abandoned.
struct T434PdfCheck {
    int pid = -1;    // the checker's, while a check is in flight
    int fd = -1;     // its socket
    int pidfd = -1;  // kills it
    int64_t deadlineUs = 0;
};
[[nodiscard]] int t434StartPdfCheck(const uint8_t *bytes, size_t length, T434PdfCheck *check);
// The same for the first length bytes of a file (fd stays the caller's): the checker maps them.
[[nodiscard]] int t434StartPdfCheckOfFile(int fd, size_t length, T434PdfCheck *check);
[[nodiscard]] int t434FinishPdfCheck(T434PdfCheck *check, int printVersion);
void t434AbandonPdfCheck(T434PdfCheck *check);
// The process ids of the checkers that wait for a document, the next one to be used last (at
// most max); the count.
int t434IdlePdfCheckers(int *pids, int max);
// The wall-clock time a checker has for a document, in milliseconds (20,000 unless set; 0 sets
// that again).
void t434SetPdfCheckDeadline(int ms);

// A received document's check, started as soon as it is decrypted, so that the parse runs
// while its signature is verified; its verdict is taken in t434SaveFileChecked.
struct T434EarlySave {
    T434PdfCheck check;
    std::thread worker;  // a large document's: writes it and starts the check, then ends
    int tmp = -1;        // the document written to an unnamed file of the folder, or -1
};
// Starts the check (a large document's on a thread of its own, so that the caller goes on at
// once): 0, or -1 when nothing could be started. With a folder, the document is written first
// to an unnamed file there, which the checker reads and which becomes the saved file.
[[nodiscard]] int t434StartEarlySave(const T434DocDetails *document, T434EarlySave *save,
                                     const char *folder = nullptr);
// Waits for the worker, kills the check and drops the unnamed file; nothing is saved.
void t434AbandonEarlySave(T434EarlySave *save);

// saveFile with the document's check already started, or NULL: checked here. What was
// started is finished or abandoned before it returns.
[[nodiscard]] int t434SaveFileChecked(const char *folder, const T434DocDetails *document, T434EarlySave *started);

// Writes bytes to a new file named by t434GetTempName in dumpFolder with the extension, mode
// 0600 (a dump may hold a peer's documents); a file that cannot be made is skipped.
void t434DumpBytes(const char *dumpFolder, const char *extension, const uint8_t *bytes, size_t length);

// Security steps of a transfer (t434crypto.cpp).
// 0 secured (*infoTextOut the info text, freed through _cJSON_free), 1 not secured, or a
// negative code.
int encryptAndSignDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                       char **infoTextOut);
// The same in steps, so that the documents are encrypted straight into the coded message's
// blocks: begin (before the documents are loaded: 0, 1 not secured, or a negative code); load
// the documents; prepare (reads the own key, checks the receiver, makes the key and the IVs: 0
// or a negative code); a draft of the info text as long as the final one; encrypt each
// document's bytes in order, which hashes them on the way; finish (signs the digests: 0 with the
// info text, or a negative code); free.
struct T434Seal;
struct T434SealDoc;
[[nodiscard]] int t434SealBegin(ListHead *documents, const T434CryptoParams *crypto, T434Seal **sealOut);
[[nodiscard]] int t434SealPrepare(T434Seal *seal, T434LogBuffer *logBuffer);
[[nodiscard]] char *t434SealInfoDraft(const T434Seal *seal);  // freed through _cJSON_free
// The document whose plain bytes these are (the whole content), or NULL.
[[nodiscard]] T434SealDoc *t434SealFind(T434Seal *seal, const void *bytes, size_t length);
// Hashes and encrypts the next n plain bytes of the document (in == out allowed); 0 or -1126.
[[nodiscard]] int t434SealEncrypt(T434SealDoc *document, const uint8_t *in, uint8_t *out, size_t n);
[[nodiscard]] int t434SealFinish(T434Seal *seal, char **infoTextOut);
void t434SealFree(T434Seal *seal);
// 0 decrypted and verified, 1 nothing to do, or a negative code with *flagOut the flag.
int decryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                         int32_t *flagOut);
// The receiver's own key and certificate read from the settings on a thread of their own, so
// that a large message is decoded meanwhile: NULL when there is nothing to read or no thread.
// Free (after waiting for the thread) with t434FreeOwnKeys; NULL is ignored.
struct T434OwnKeys;
[[nodiscard]] T434OwnKeys *t434StartReadingOwnKeys(const T434CryptoParams *crypto);
void t434FreeOwnKeys(T434OwnKeys *own);
// What the receiver tells the decryption besides the documents (any member may be NULL):
// received(document, user) gives the received bytes of a document whose content is not filled
// yet (NULL: its content holds them), which the decryption reads as it writes the content;
// decrypted(document, user) comes for every document as soon as its content is decrypted,
// before its signature is verified.
struct T434DecryptHooks {
    const uint8_t *(*received)(const T434DocDetails *document, void *user);
    void (*decrypted)(T434DocDetails *document, void *user);
    void *user;
};
// The same with hooks (NULL: none) and own (NULL: read here), the own key and certificate read
// aside from the same settings.
int t434DecryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                             int32_t *flagOut, const T434DecryptHooks *hooks, T434OwnKeys *own);

}  // namespace tarvik
