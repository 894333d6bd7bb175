#pragma once
// Internals of the binary file transfer shared by its files, the fuzz targets and the tests.

#include <cstddef>
#include <cstdint>

#include "faxdoc/t434.h"

namespace tarvik {

// Parses the bytes as a PDF in this process (the child of checkpdf, and the parser's fuzz
// target): 0 with the version text, or -1. Every exception of the parser is caught.
int t434CheckPdfInProcess(const uint8_t *bytes, size_t length, char *version, size_t versionSize);

// checkpdf in two halves, so that the receiver can go on with the document while the child
// parses it: start forks the child (0, or -1 when it could not be started or the bytes are out
// of range); finish waits for its verdict exactly as checkpdf does; abandon kills and reaps a
// child whose verdict is no longer wanted. Every started check is finished or abandoned.
struct T434PdfCheck {
    int pid = -1;
    int fd = -1;
    int64_t deadlineUs = 0;
};
[[nodiscard]] int t434StartPdfCheck(const uint8_t *bytes, size_t length, T434PdfCheck *check);
[[nodiscard]] int t434FinishPdfCheck(T434PdfCheck *check, int printVersion);
void t434AbandonPdfCheck(T434PdfCheck *check);

// saveFile with the document's check already started (or NULL: checked here); the check is
// finished or abandoned before it returns.
[[nodiscard]] int t434SaveFileChecked(const char *folder, const T434DocDetails *document, T434PdfCheck *started);

// Writes bytes to a new file named by t434GetTempName in dumpFolder with the extension, mode
// 0600 (a dump may hold a peer's documents); a file that cannot be made is skipped.
void t434DumpBytes(const char *dumpFolder, const char *extension, const uint8_t *bytes, size_t length);

// Security steps of a transfer (t434crypto.cpp).
// 0 secured (*infoTextOut the info text, freed through _cJSON_free), 1 not secured, or a
// negative code.
int encryptAndSignDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                       char **infoTextOut);
// 0 decrypted and verified, 1 nothing to do, or a negative code with *flagOut the flag.
int decryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                         int32_t *flagOut);
// The same, calling decrypted(document, user) for every document as soon as its content is
// decrypted, before its signature is verified.
using T434DecryptedFn = void (*)(T434DocDetails *document, void *user);
int t434DecryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                             int32_t *flagOut, T434DecryptedFn decrypted, void *user);

}  // namespace tarvik
