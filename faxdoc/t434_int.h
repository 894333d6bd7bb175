#pragma once
// Internals of the binary file transfer shared by its files, the fuzz targets and the tests.

#include <cstddef>
#include <cstdint>

#include "faxdoc/t434.h"

namespace tarvik {

// Parses the bytes as a PDF in this process (the child of checkpdf, and the parser's fuzz
// target): 0 with the version text, or -1. Every exception of the parser is caught.
int t434CheckPdfInProcess(const uint8_t *bytes, size_t length, char *version, size_t versionSize);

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

}  // namespace tarvik
