// Security of a binary file transfer. Until the document cryptography is built, a transfer
// goes unsecured only where its settings ask for no security (no keys or certificates), and
// every transfer that would need keys is refused rather than sent or kept in the clear.
#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"

namespace tarvik {

int encryptAndSignDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                       char **infoTextOut) {
    (void)logBuffer;
    if (!documents || !infoTextOut) return -1048;
    *infoTextOut = nullptr;
    if (!crypto || !crypto->remoteCertificate || !crypto->ownCertificate || !crypto->privateKey) return 1;
    return -1048;
}

int decryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                         int32_t *flagOut) {
    (void)logBuffer;
    if (!documents || !flagOut) return -854;
    *flagOut = 0;
    if (!crypto || !crypto->ownCertificate || !crypto->privateKey) return 1;
    *flagOut = T434_ERR_ILLEGAL_ARGUMENTS;
    return -854;
}

}  // namespace tarvik
