#pragma once
// Binary file transfer inside a fax call: the documents of a transfer, the message that
// carries them (one BER/DER value cut into 65,536-byte blocks, one block per ECM partial page)
// and the files a receiver keeps.
//
// A sender lists its documents (or scans a folder for PDF files), loads their bytes, and
// t434enc turns them into T434Blocks; a receiver gathers the ECM data of all blocks into one
// stream and t434dec turns it back into T434DocDetails records and, when every check passed,
// into PDF files under generated names in its folder.
//
// Everything here runs inside one worker job on a pool thread, except t434GetTempName, which
// the loop thread also calls. Messages go into the job's T434LogBuffer, never to a channel.

#include <cstddef>
#include <cstdint>

#include "runtime/list.h"

namespace tarvik {

// --- documents ---

// One document of a transfer. Texts come from the tracking allocator, content from the C
// allocator; freeDocDetails releases them all with the record.
struct T434DocDetails {
    ListElement links;
    char *realFilename;       // name inside the job's folder (a generated name when received)
    char *presentedFilename;  // the name carried in the message
    char *nameOfCreator;
    char *nameOfLastModifier;
    char *nameOfLastReader;
    int32_t permittedActions;
    int64_t timeOfCreation;  // seconds since the epoch, UTC; -1 when a received message held none
    int64_t timeOfModification;
    int64_t timeOfLastAccess;
    char *machine;
    char *recipient;
    char *userVisibleString;
    uint8_t *content;  // the document's bytes, or NULL
    uint64_t length;   // bytes of content (received: always the octets received)
    int32_t encrypted;      // encrypted for sending, or decrypted after receiving
    int32_t authenticated;  // the peer's certificate was trusted and matched its number
    int32_t hashChecked;    // signed for sending, or signature verified after receiving
};

// The text of a job's log lines, each ended by a NUL, written by the work and handed to the
// loop thread afterwards.
constexpr int32_t T434_LOG_BUFFER_SIZE = 4096;
struct T434LogBuffer {
    int32_t used;
    int32_t capacity;  // always T434_LOG_BUFFER_SIZE
    char text[T434_LOG_BUFFER_SIZE];
};

// Appends one formatted line; -1 for a NULL buffer, else the formatted length. Lines that no
// longer fit are lost (the buffer ends with a NUL, used = capacity).
int printLogBuf(T434LogBuffer *buffer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A new generated name "doc-YYMMDD-hhmmss-PID-N.ext" (UTC), with "folder/" in front when a
// folder is given; the counter N is process-wide, so names never repeat within a process.
// Default extension ".pdf". NULL when out of memory. Free with t434FreeTempName.
[[nodiscard]] char *t434GetTempName(const char *folder, const char *extension);
void t434FreeTempName(char *name);

// Tracking-allocator copy, NULL for NULL.
char *allocString(const char *text);

// A new record for the file folder/name (times and size from the file, machine = host name),
// or NULL when the file cannot be examined or memory is short.
[[nodiscard]] T434DocDetails *getDocDetails(const char *folder, const char *name);
// Appends a record for every "*.pdf" (any case) file of folder, in directory order; 0, or
// -597 for a NULL folder.
int addDocsFromFolder(const char *folder, ListHead *documents);
// Completes a record from its file: the times still 0 and the length. 0, -439 (NULL record),
// -445 (no memory), -450 (the file cannot be examined).
int loadDocumentDetails(const char *folder, T434DocDetails *document);
// loadDocumentDetails for each record; 0, -620 (NULL folder), -625 (a record failed).
int updateDocsInList(const char *folder, ListHead *documents);
// Reads length bytes of folder/realFilename into content. 0, -641 (no memory for the path),
// -648 (cannot open), -653 (no memory), -660 (file shorter than length; content stays NULL).
int loadFileContents(T434DocDetails *document, const char *folder);
// 1 when the presented name is the info entry's, "info.json" without case and never a
// longer name that merely begins with it.
int t434IsInfoName(const char *presentedFilename);
// Unlinks and returns the first info record, or NULL.
T434DocDetails *removeInfoDoc(ListHead *documents);
void freeDocDetails(T434DocDetails *document);
// Shallow copies (texts and content stay the source's); freeDocList frees the copies only.
void copyDocList(ListHead *destination, ListHead *source);
void freeDocList(ListHead *list);
// Frees every record of the list and its texts and content (freeDocDetails).
void freeDocDetailsList(ListHead *list);

// Results of saveFile.
enum : int {
    T434_SAVE_OK = 0,
    T434_SAVE_NO_RECORD = -188,
    T434_SAVE_NO_NAME = -191,
    T434_SAVE_NO_FOLDER = -194,     // no folder, or an empty one: never the root
    T434_SAVE_ILLEGAL_NAME = -196,  // '/' in the name, or "." or ".."
    T434_SAVE_NAME_TOO_SHORT = -199,
    T434_SAVE_NOT_PDF_NAME = -202,
    T434_SAVE_TOO_SMALL = -206,
    T434_SAVE_NOT_PDF = -210,
    T434_SAVE_NO_MEMORY = -216,
    T434_SAVE_CREATE_FAILED = -222,  // also when the name exists already
    T434_SAVE_WRITE_FAILED = -226,   // the partial file is removed
};
// Writes a received document, after checkpdf, to folder/realFilename (a new file; an existing
// name or a symbolic link is refused).
[[nodiscard]] int saveFile(const char *folder, const T434DocDetails *document);

// Largest PDF checkpdf examines, in bytes.
constexpr size_t T434_PDF_CHECK_MAX = 64u << 20;
// 0 when the bytes parse as a PDF, -1 otherwise (also above T434_PDF_CHECK_MAX). The parser
// runs in a checker process with CPU, memory and time limits, so a hostile PDF that crashes
// or hangs it costs only that process. printVersion writes "PDF file has version %s" to
// standard error.
[[nodiscard]] int checkpdf(const uint8_t *bytes, size_t length, int printVersion);
// A job that may receive documents reserves a checker when it starts and releases it when it
// ends (one release for each reservation). Starting a checker takes seconds on a loaded machine,
// more than a receiver waits for a document's verdict, so one is started ahead, off the caller's
// thread, for each reservation that no idle or starting checker covers; a check that finds none
// idle waits for one being started ahead rather than starting its own.
void t434ReservePdfChecker();
void t434ReleasePdfChecker();

// --- message coding ---

// One piece of the encoded message, 65,536 bytes except the last.
constexpr int32_t T434_BLOCK_SIZE = 65536;
struct T434Block {
    ListElement links;
    int32_t length;  // 0 .. T434_BLOCK_SIZE
    int32_t final;   // 1 on the last block of the message
    uint8_t data[T434_BLOCK_SIZE];
};
// Frees every block of the list.
void t434FreeBlocks(ListHead *blocks);

// Security settings of one job; texts belong to the caller and are only read.
struct T434CryptoParams {
    const char *privateKey;          // own RSA private key, PEM, no pass phrase
    const char *privateKeyPassword;  // carried, never used
    const char *ownCertificate;      // PEM
    const char *remoteCertificate;   // the receiver's, from a certificate exchange (sending)
    const char *rootCaChain;         // PEM list of trusted CA certificates
    int32_t securityMode;            // 0..3; other values behave as 2
    const char *remotePartyNumber;
};

// The bytes a receive job gathered.
struct T434Stream {
    const uint8_t *data;
    size_t fill;
};

// Largest received message decoded, in bytes: a setting (default 64 MiB), read by the decoder
// and by receive jobs as they gather data.
[[nodiscard]] size_t t434GetMaxMessageSize();
void t434SetMaxMessageSize(size_t bytes);

// Result flags of a reception (one or an OR of several); t434ErrorString gives their texts.
enum : int32_t {
    T434_OK = 0,
    T434_ERR_ASN1 = 1,
    T434_ERR_ILLEGAL_CONTENT = 2,
    T434_ERR_FILE_SAVING = 4,
    T434_ERR_INVALID_SIGNATURE = 8,
    T434_ERR_ILLEGAL_ARGUMENTS = 16,
    T434_ERR_UNTRUSTED = 32,
    T434_ERR_INSECURE = 64,
    T434_ERR_OUT_OF_MEMORY = 128,
    T434_ERR_NO_CRYPTO_INFO = 256,
    T434_ERR_MISSING_CRYPTO_DATA = 512,
    T434_ERR_ILLEGAL_AES_KEY = 1024,
    T434_ERR_NOT_OWN_CERT = 2048,
    T434_ERR_REMOTE_CERT_VERIFY = 4096,
    T434_ERR_DECRYPT = 8192,
};
const char *t434ErrorString(int32_t flags);

// Encodes one transfer of the documents (empty list or NULL: every PDF of folder) into blocks
// appended to blocks. 0 or a negative code. dumpFolder NULL: no dump of the encoding.
[[nodiscard]] int t434enc(const char *folder, ListHead *documents, ListHead *blocks,
                          const char *dumpFolder, const T434CryptoParams *crypto,
                          T434LogBuffer *logBuffer);
// Encodes the certificate-exchange message: 0, -952 (no memory) or -974 (encoding failed).
[[nodiscard]] int t434enc_cert(ListHead *blocks, const char *dumpFolder,
                               const T434CryptoParams *crypto, T434LogBuffer *logBuffer);
// Decodes a received stream, appends one record per element to documents (owned by the
// caller), checks it, and saves the documents in folder. Result flags, 0 on success.
[[nodiscard]] int32_t t434dec(const char *folder, ListHead *documents, const T434Stream *stream,
                              const char *dumpFolder, const T434CryptoParams *crypto,
                              T434LogBuffer *logBuffer);
// Decodes a certificate-exchange stream: on success *certificateOut is the peer's PEM text
// (tracking allocator). Result flags; 16 for a NULL certificateOut.
[[nodiscard]] int32_t t434dec_cert(char **certificateOut, const T434Stream *stream,
                                   const char *dumpFolder, T434LogBuffer *logBuffer);

}  // namespace tarvik
