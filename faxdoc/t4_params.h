#pragma once
// The records with which the fax protocol drives the page workers (faxdoc/t4_tx.h, t4_rx.h).

#include <cstdint>

namespace tarvik {

// What the fax protocol asks of the worker; copied at create. The texts are not copied: they
// must outlive the worker.
struct T4TxParams {
    const char *bffPath;
    int32_t t4Mode;              // 0 MH, 1 MR, 2 MMR
    int32_t verticalResolution;  // 200 fine, 100 standard (every other line is sent)
    int32_t width;               // pels per line, 1728
    int32_t headerMode;          // 0 none; 1 in the blank top margin, 2 over the top lines, 3 above the page
    const char *idText;          // the local fax identity, shown after "ID: "
    const char *headerText;      // UTF-8
    const char *dateText;        // UTF-8; NULL for the current local time
    int32_t totalPages;          // 0 when not given
    int32_t startPage;           // first page of the file to send, from 1 (0 also means 1)
    int32_t minScanLineTime;     // ms
    int32_t bitRate;             // bit/s
    int32_t logLevel;            // above 2 the worker writes dump files
};

// What the fax protocol tells the receive worker; copied at create.
struct T4RxParams {
    const char *bffPath;         // the PDF goes beside it, ".bff" replaced by ".pdf"
    int32_t t4Mode;              // 0 MH, 1 MR, 2 MMR
    int32_t verticalResolution;  // 200 fine, 100 standard (every line is stored twice)
    int32_t width;               // pels per line, 1728
    int32_t logLevel;            // above 2 dump files; above 1 a page the PDF step cannot code is saved
    // What a peer's page may cost; past either the page is bad (0: the decoder's defaults).
    int32_t maxPageBytes;
    int32_t maxPageLines;
    // 1: the name was generated, so a file already at it is not this reception's and is refused;
    // 0: the caller named the file, which is truncated when it is there.
    int32_t newFiles;
    // How many characters of bffPath name the folder the files must stay in (imagePath and the '/'
    // behind it). That folder is reached as any path is, links and all; below it no symbolic link
    // is followed, at a folder or at the files' names. 0: the folder the file name itself is in.
    int32_t folderLength;
};

}  // namespace tarvik
