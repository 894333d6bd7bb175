// Security of a binary file transfer against the openssl command line as the peer: transfers we
// secure are opened by openssl, transfers openssl assembles are opened by us, and one table of
// tampered transfers with the flag each must give.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "faxdoc/t434crypto.h"
#include "runtime/json.h"
#include "runtime/my_malloc.h"
#include "tests/faxdoc/support/pdf_fixture.h"

using namespace tarvik;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a shell command line and returns its exit code, or -1 when it could not be started or did
// not exit normally. The parentheses make 2>&1 cover a whole && chain, so error text of an early
// step is captured too. Output is appended to out, not assigned, so a caller that reuses a string
// and needs just the new text has to clear it first.
int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even when the caller wants no output; otherwise a talkative command
    // could block on a full pipe while pclose waits for it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int status = pclose(p);
    // pclose hands back a wait status, not an exit code, so it has to be unpacked before it can be
    // compared with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error; a failed step then shows up in
// the comparison or parse that uses the text.
std::string readText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
Bytes readBytes(const std::string &path) {
    std::string s = readText(path);
    return Bytes(s.begin(), s.end());
}
void writeBytes(const std::string &path, const void *data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(data), (std::streamsize)n);
}
// Takes two digits at a time: "0aff" gives the bytes 10 and 255. A last digit without a partner is
// dropped, and std::stoi throws when a pair does not start with a hex digit, so this is meant for
// well-formed hex.
Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Keys and certificates made once with the openssl command line: a CA, the sender and the
// receiver under it (each with a "tel:" URI), and a second CA nobody trusts with a cert of its own.
struct Pki {
    // The strings hold PEM text, and T434CryptoParams is given pointers into them, so they must
    // stay unchanged while tests run. The same keys and certificates also lie in dir as files,
    // because the openssl command line needs paths.
    std::string dir;
    std::string ca, txKey, txCert, rxKey, rxCert, otherCert, otherKey;
};
// Shared by the whole suite: filled by SetUpTestSuite, read by sender(), receiver() and the tests,
// deleted by TearDownTestSuite. Tests without the T434Crypto fixture cannot count on it being set.
Pki *pki = nullptr;

std::string makeCert(const std::string &dir, const std::string &name, const std::string &caName,
                     const std::string &san) {
    std::string d = dir + "/";
    std::string ext = d + name + ".ext";
    writeBytes(ext, san.data(), san.size());
    std::string cmd = "openssl req -newkey rsa:2048 -nodes -keyout " + d + name + ".key -out " + d + name +
                      ".csr -subj /CN=" + name + " && openssl x509 -req -in " + d + name + ".csr -CA " + d + caName +
                      ".pem -CAkey " + d + caName + ".key -CAcreateserial -days 30 -out " + d + name +
                      ".pem -extfile " + ext;
    std::string out;
    // An EXPECT is needed here: the ASSERT macros return without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(0, run(cmd, &out)) << out;
    return readText(d + name + ".pem");
}

class T434Crypto : public ::testing::Test {
protected:
    // The order matters: both CAs must exist before makeCert signs with them, and the public keys
    // are taken from finished certificates. Running once per suite means the slow RSA key
    // generation is not repeated for each test.
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/faxdoc_t434pki_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        pki = new Pki;
        pki->dir = tmpl;
        std::string d = pki->dir + "/";
        for (const char *ca : {"ca", "otherca"}) {
            std::string out;
            // The two extensions mark these certificates as CAs. Without them they could be turned
            // down as roots, which is what RootChainMustHoldCaCertificates provokes with an
            // end-entity certificate.
            ASSERT_EQ(0, run(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout ") + d + ca +
                                 ".key -out " + d + ca + ".pem -subj /CN=" + ca +
                                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign",
                             &out)) << out;
        }
        pki->ca = readText(d + "ca.pem");
        pki->txCert = makeCert(pki->dir, "tx", "ca", "subjectAltName=URI:tel:+4930222\n");
        // The number the sender looks for, +4930111, stands behind a sip entry that carries the
        // same digits, and its scheme is in capitals. A successful secure() therefore needs a
        // search that goes past the first URI and ignores the case of "tel".
        pki->rxCert = makeCert(pki->dir, "rx", "ca", "subjectAltName=URI:sip:+4930111,URI:TEL:+4930111\n");
        // Carries the same tel URI as the sender's certificate, so when it is refused in place of
        // that one, the reason is its CA and not its number.
        pki->otherCert = makeCert(pki->dir, "other", "otherca", "subjectAltName=URI:tel:+4930222\n");
        pki->txKey = readText(d + "tx.key");
        pki->rxKey = readText(d + "rx.key");
        pki->otherKey = readText(d + "other.key");
        // pkeyutl -pubin and dgst -verify want bare public keys, so these are extracted from the
        // certificates for the tests that let openssl encrypt or verify.
        ASSERT_EQ(0, run("openssl x509 -pubkey -noout -in " + d + "tx.pem > " + d + "tx.pub"));
        ASSERT_EQ(0, run("openssl x509 -pubkey -noout -in " + d + "rx.pem > " + d + "rx.pub"));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(pki->dir);
        delete pki;
        pki = nullptr;
    }
    // Each test gets its own directory and a minimal but valid PDF made by qpdf. pdf_ keeps the
    // plain bytes as the reference for what must come out after decryption.
    void SetUp() override {
        char tmpl[] = "/tmp/faxdoc_t434c_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(0, run("qpdf --empty " + path("doc.pdf")));
        pdf_ = readBytes(path("doc.pdf"));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &n) const { return dir_ + "/" + n; }

    // The pointers borrow from the strings in pki, so the result must not be used after
    // TearDownTestSuite. The remote certificate is the receiver's, for whom the symmetric key is
    // wrapped, and the number is the one in that certificate's tel URI.
    static T434CryptoParams sender() {
        T434CryptoParams c{};
        c.privateKey = pki->txKey.c_str();
        c.ownCertificate = pki->txCert.c_str();
        c.remoteCertificate = pki->rxCert.c_str();
        c.rootCaChain = pki->ca.c_str();
        c.securityMode = 3;
        c.remotePartyNumber = "+4930111";
        return c;
    }
    // remoteCertificate stays null: the receiver learns the sender's certificate from the info
    // entry's publicKeyCertificate and checks it against the root chain and, depending on the
    // mode, against this number.
    static T434CryptoParams receiver() {
        T434CryptoParams c{};
        c.privateKey = pki->rxKey.c_str();
        c.ownCertificate = pki->rxCert.c_str();
        c.rootCaChain = pki->ca.c_str();
        c.securityMode = 3;
        c.remotePartyNumber = "+4930222";
        return c;
    }
    // Builds a document record in memory, as if it had been read from a file. One extra byte holds
    // a NUL that length does not count, which also keeps the allocation non-empty for n = 0. Once
    // inserted in a list, the record is released by freeDocDetailsList.
    static T434DocDetails *record(const char *name, const void *bytes, size_t n) {
        auto *doc = static_cast<T434DocDetails *>(MY_CALLOC(1, sizeof(T434DocDetails)));
        doc->presentedFilename = allocString(name);
        doc->realFilename = allocString(name);
        doc->content = static_cast<uint8_t *>(malloc(n + 1));
        memcpy(doc->content, bytes, n);
        doc->content[n] = 0;
        doc->length = n;
        return doc;
    }
    // Secures the PDF as our sender does: the encrypted bytes and the info text.
    void secure(Bytes *encrypted, std::string *info) {
        ListHead docs;
        listInitHead(&docs, nullptr, nullptr, nullptr);
        listInsertAtTail(&docs, record("doc.pdf", pdf_.data(), pdf_.size()));
        T434CryptoParams c = sender();
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        char *text = nullptr;
        // The documents are changed in place: after this call the content is the encrypted text,
        // and the flags below are set on the same record. A failed ASSERT leaves just this helper,
        // so the calling test goes on with empty outputs.
        ASSERT_EQ(0, encryptAndSignDocs(&docs, &c, &log, &text));
        auto *doc = static_cast<T434DocDetails *>(listGetFirst(&docs));
        EXPECT_EQ(1, doc->encrypted);
        EXPECT_EQ(1, doc->hashChecked);
        EXPECT_EQ(1, doc->authenticated);
        encrypted->assign(doc->content, doc->content + doc->length);
        *info = text;
        // The text was allocated by cJSON and belongs to the caller, so it is copied to the string
        // first and then released with the matching free.
        _cJSON_free(text, __func__, __LINE__);
        freeDocDetailsList(&docs);
    }
    // Opens a received transfer of the encrypted document and the info text (NULL: none).
    int32_t open(const Bytes &encrypted, const char *info, const T434CryptoParams &crypto, int *rc,
                 int32_t *authenticated = nullptr, Bytes *plain = nullptr) {
        ListHead docs;
        listInitHead(&docs, nullptr, nullptr, nullptr);
        // The name must equal the "filename" of an entry in the info's files array, because that
        // is how the signature and the IV for this document are found. The "no entry for the file"
        // case breaks this link.
        listInsertAtTail(&docs, record("doc.pdf", encrypted.data(), encrypted.size()));
        if (info) listInsertAtTail(&docs, record("info.json", info, strlen(info)));
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        int32_t flag = 0;
        *rc = decryptAndVerifyDocs(&docs, &crypto, &log, &flag);
        // The document went in first, so it is still at the head of the list, decrypted in place
        // on success. The flag and content are copied out before the list is freed.
        auto *doc = static_cast<T434DocDetails *>(listGetFirst(&docs));
        if (authenticated) *authenticated = doc->authenticated;
        if (plain) plain->assign(doc->content, doc->content + doc->length);
        freeDocDetailsList(&docs);
        // Two results reach the caller: rc is 0 when the transfer was opened, 1 when it was taken
        // as received without info, and negative when refused; the returned flag names the reason
        // for a refusal and is 0 otherwise.
        return flag;
    }
    std::string dir_;
    Bytes pdf_;
};

// Returns the info text with one top-level member replaced, or removed when value is null. The old
// member is deleted first because adding does not overwrite and would leave two of the same name.
// The added string then belongs to the tree and goes with cJSON_Delete.
std::string setMember(const std::string &info, const char *name, const char *value) {
    cJSON *json = cJSON_Parse(info.c_str());
    cJSON_DeleteItemFromObject(json, name);
    if (value) cJSON_AddItemToObject(json, name, cJSON_CreateString(value));
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text;
    _cJSON_free(text, __func__, __LINE__);
    cJSON_Delete(json);
    return out;
}

// Reads a string member from the top level, or from files[fileIndex] when an index of 0 or more is
// given. The member must exist and be a string. The value is copied before the tree that owns it
// is deleted.
std::string member(const std::string &info, const char *name, int fileIndex = -1) {
    cJSON *json = cJSON_Parse(info.c_str());
    const cJSON *from = fileIndex < 0 ? json : cJSON_GetArrayItem(cJSON_GetObjectItem(json, "files"), fileIndex);
    std::string out = cJSON_GetObjectItem(from, name)->valuestring;
    cJSON_Delete(json);
    return out;
}

// The same replacement as setMember, but inside the first entry of the files array, which is
// sufficient for the transfers of one document that secure() makes.
std::string setFileMember(const std::string &info, const char *name, const std::string &value) {
    cJSON *json = cJSON_Parse(info.c_str());
    cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItem(json, "files"), 0);
    cJSON_DeleteItemFromObject(entry, name);
    cJSON_AddItemToObject(entry, name, cJSON_CreateString(value.c_str()));
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text;
    _cJSON_free(text, __func__, __LINE__);
    cJSON_Delete(json);
    return out;
}

TEST_F(T434Crypto, OurTransferOpenedByOpenssl) {
    Bytes encrypted;
    std::string info;
    secure(&encrypted, &info);
    ASSERT_NE(encrypted, pdf_);
    EXPECT_EQ("PKCS1/RSA", member(info, "asymmetricCipher"));
    EXPECT_EQ("AES-128-CTR", member(info, "symmetricCipher"));
    EXPECT_EQ("SHA-256/PKCS1/RSA", member(info, "signatureAlgorithm"));
    EXPECT_EQ("doc.pdf", member(info, "filename", 0));
    std::string d = pki->dir + "/";
    // The info entry carries binary values as hex, while openssl reads raw files, so the wrapped
    // key and the signature are converted before they are written.
    Bytes wrapped = fromHex(member(info, "rsaOfSymmetricKey"));
    writeBytes(path("key.bin"), wrapped.data(), wrapped.size());
    writeBytes(path("doc.enc"), encrypted.data(), encrypted.size());
    Bytes sig = fromHex(member(info, "hashvalue", 0));
    writeBytes(path("sig.bin"), sig.data(), sig.size());
    std::string out;
    // The info names the cipher "PKCS1/RSA", yet the padding to use is OAEP; with openssl's
    // default padding the key would not unwrap.
    ASSERT_EQ(0, run("openssl pkeyutl -decrypt -inkey " + d + "rx.key -pkeyopt rsa_padding_mode:oaep -in " +
                         path("key.bin") + " -out " + path("key.raw"), &out)) << out;
    Bytes key = readBytes(path("key.raw"));
    ASSERT_EQ(16u, key.size());
    std::string keyHex;
    // Turns the key back into hex for the command line: byte 0x3f gives '3' from the high four
    // bits and 'f' from the low four.
    for (uint8_t b : key) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
    ASSERT_EQ(0, run("openssl enc -d -aes-128-ctr -K " + keyHex + " -iv " + member(info, "iv", 0) + " -in " +
                         path("doc.enc") + " -out " + path("doc.dec"), &out)) << out;
    EXPECT_EQ(pdf_, readBytes(path("doc.dec")));
    // The string is reused and run() appends, so without this a failure message would also show
    // the text of earlier commands.
    out.clear();
    // The signature covers the plain document, not the encrypted one, so it is checked against the
    // decrypted file with the sender's public key.
    EXPECT_EQ(0, run("openssl dgst -sha256 -verify " + d + "tx.pub -signature " + path("sig.bin") + " " +
                         path("doc.dec"), &out)) << out;
}

TEST_F(T434Crypto, TransferAssembledByOpensslOpened) {
    std::string d = pki->dir + "/";
    // Our own sender picked AES-128-CTR in the test above, so the longer key is exercised on the
    // receiving side here.
    for (auto [cipher, keyBytes] : {std::pair{"AES-128-CTR", 16}, std::pair{"AES-256-CTR", 32}}) {
        SCOPED_TRACE(cipher);
        std::string keyHex, ivHex, out;
        ASSERT_EQ(0, run("openssl rand -hex " + std::to_string(keyBytes), &keyHex));
        ASSERT_EQ(0, run("openssl rand -hex 16", &ivHex));
        // openssl rand ends its output with a newline, which would otherwise end up inside the
        // commands and the JSON built below.
        keyHex.pop_back();
        ivHex.pop_back();
        Bytes key = fromHex(keyHex);
        writeBytes(path("key.raw"), key.data(), key.size());
        // The openssl enc option is spelled in lower case, whereas the info entry must keep the
        // upper-case name.
        std::string lower = cipher;
        for (char &c : lower) c = (char)tolower(c);
        // Encrypts the key, encrypts the document and signs the plain PDF into files, then prints
        // two lines of hex: the wrapped key and the signature. Since run() merges error output,
        // the parsing below relies on the steps before xxd printing nothing. With -c 0 xxd does
        // not wrap its lines.
        ASSERT_EQ(0, run("openssl pkeyutl -encrypt -pubin -inkey " + d + "rx.pub -pkeyopt rsa_padding_mode:oaep -in " +
                             path("key.raw") + " -out " + path("key.bin") + " && openssl enc -" + lower + " -K " +
                             keyHex + " -iv " + ivHex + " -in " + path("doc.pdf") + " -out " + path("doc.enc") +
                             " && openssl dgst -sha256 -sign " + d + "tx.key -out " + path("sig.bin") + " " +
                             path("doc.pdf") + " && xxd -p -c 0 " + path("key.bin") + " && xxd -p -c 0 " +
                             path("sig.bin"), &out)) << out;
        // A 2048-bit RSA result is 256 bytes, so the first line has 512 digits, its newline is at
        // index 512, and the signature starts at 513.
        std::string wrappedHex = out.substr(0, out.find('\n'));
        std::string sigHex = out.substr(wrappedHex.size() + 1);
        sigHex = sigHex.substr(0, sigHex.find('\n'));

        // The whole way: a message of the encrypted document and the info entry with the
        // signature given, decoded, opened and saved.
        auto message = [&](const std::string &signature) {
            cJSON *info = cJSON_CreateObject();
            cJSON_AddItemToObject(info, "publicKeyCertificate", cJSON_CreateString(pki->txCert.c_str()));
            cJSON_AddItemToObject(info, "asymmetricCipher", cJSON_CreateString("PKCS1/RSA"));
            cJSON_AddItemToObject(info, "symmetricCipher", cJSON_CreateString(cipher));
            cJSON_AddItemToObject(info, "signatureAlgorithm", cJSON_CreateString("SHA-256/PKCS1/RSA"));
            cJSON_AddItemToObject(info, "rsaOfSymmetricKey", cJSON_CreateString(wrappedHex.c_str()));
            cJSON_AddItemToObject(info, "receiverCert", cJSON_CreateString(pki->rxCert.c_str()));
            cJSON *files = cJSON_CreateArray();
            cJSON *entry = cJSON_CreateObject();
            cJSON_AddItemToObject(entry, "hashvalue", cJSON_CreateString(signature.c_str()));
            cJSON_AddItemToObject(entry, "iv", cJSON_CreateString(ivHex.c_str()));
            cJSON_AddItemToObject(entry, "filename", cJSON_CreateString("doc.pdf"));
            cJSON_AddItemToArray(files, entry);
            cJSON_AddItemToObject(info, "files", files);
            char *text = cJSON_PrintUnformatted(info);
            cJSON_Delete(info);
            std::string tx = path(std::string("tx-") + cipher);
            // The lambda is called twice per cipher, first with the altered signature and then
            // with the good one, so the directory left by the first call has to go.
            std::filesystem::remove_all(tx);
            std::filesystem::create_directory(tx);
            // The encrypted bytes are stored under the plain document's name, because the files
            // entry above refers to "doc.pdf".
            std::filesystem::copy_file(path("doc.enc"), tx + "/doc.pdf");
            writeBytes(tx + "/info.json", text, strlen(text));
            _cJSON_free(text, __func__, __LINE__);
            ListHead docs, blocks;
            listInitHead(&docs, nullptr, nullptr, nullptr);
            listInitHead(&blocks, nullptr, nullptr, nullptr);
            listInsertAtTail(&docs, getDocDetails(tx.c_str(), "doc.pdf"));
            listInsertAtTail(&docs, getDocDetails(tx.c_str(), "info.json"));
            // No crypto parameters are passed: the documents are already encrypted and signed by
            // openssl, and the encoder has to send them as they are, not seal them once more.
            EXPECT_EQ(0, t434enc(tx.c_str(), &docs, &blocks, nullptr, nullptr, nullptr));
            freeDocDetailsList(&docs);
            Bytes bytes;
            for (auto *b = static_cast<T434Block *>(listGetFirst(&blocks)); b;
                 b = static_cast<T434Block *>(listGetNext(b)))
                bytes.insert(bytes.end(), b->data, b->data + b->length);
            t434FreeBlocks(&blocks);
            return bytes;
        };
        std::string rx = path(std::string("rx-") + cipher);
        std::filesystem::create_directory(rx);
        T434CryptoParams crypto = receiver();
        ListHead docs;
        listInitHead(&docs, nullptr, nullptr, nullptr);

        // A signature that does not match: the document's PDF check, already under way while
        // the signature was verified, is dropped; nothing is saved and no check is left running.
        std::string flipped = sigHex;
        // One hex digit is exchanged for another, so the text keeps its length and stays valid
        // hex. The refusal must then come from the signature check itself and not from parsing. A
        // '0' becomes '1' and anything else becomes '0', so the digit is sure to change.
        flipped[10] = flipped[10] == '0' ? '1' : '0';
        Bytes forged = message(flipped);
        T434Stream forgedStream{forged.data(), forged.size()};
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        EXPECT_EQ(T434_ERR_INVALID_SIGNATURE, t434dec(rx.c_str(), &docs, &forgedStream, nullptr, &crypto, &log));
        freeDocDetailsList(&docs);
        EXPECT_TRUE(std::filesystem::is_empty(rx));
        errno = 0;
        // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended
        // unreaped; -1 with ECHILD means there is no child at all. The openssl commands do not
        // disturb this, since pclose has already reaped them.
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);

        Bytes good = message(sigHex);
        T434Stream stream{good.data(), good.size()};
        log = T434LogBuffer{0, T434_LOG_BUFFER_SIZE, {}};
        ASSERT_EQ(0, t434dec(rx.c_str(), &docs, &stream, nullptr, &crypto, &log)) << log.text;
        ASSERT_EQ(1, docs.count);  // the info entry is taken out
        auto *doc = static_cast<T434DocDetails *>(listGetFirst(&docs));
        EXPECT_EQ(1, doc->encrypted);
        EXPECT_EQ(1, doc->hashChecked);
        EXPECT_EQ(1, doc->authenticated);
        // The saved file is found through realFilename, the name used on disk, and not through the
        // name presented in the transfer.
        EXPECT_EQ(pdf_, readBytes(rx + "/" + doc->realFilename));
        freeDocDetailsList(&docs);
    }
}

// One transfer is secured once, and the rows below vary the info entry, the mode or the expected
// number around it. The encrypted document stays the same, so a difference in outcome comes from
// the row.
TEST_F(T434Crypto, TamperedTransfers) {
    Bytes encrypted;
    std::string info;
    secure(&encrypted, &info);
    std::string sig = member(info, "hashvalue", 0);
    std::string flipped = sig;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    std::string wrapped = member(info, "rsaOfSymmetricKey");
    std::string iv = member(info, "iv", 0);

    struct Case {
        const char *name;
        std::string info;  // "-": no info entry
        int32_t mode;
        const char *remote;
        int32_t flag;
        int32_t authenticated;  // when accepted
    };
    // The certificate is swapped for one with the same tel URI but a different CA and key. Mode 2
    // already refuses the CA. Mode 1 gets as far as the signature, which then fails because it was
    // made with the sender's key and not with the one in this certificate.
    const std::string other = setMember(info, "publicKeyCertificate", pki->otherCert.c_str());
    // With a number that is not in the certificate, mode 2 still opens the document but leaves
    // authenticated at 0, while mode 3 refuses it; mode 7 is expected to behave like mode 2. The
    // malformed rows cover length and digits separately: an IV needs exactly 32 digits, so 31 and
    // 34 fail, and so do 32 with a 'g' in front.
    const Case cases[] = {
        {"intact", info, 3, "+4930222", 0, 1},
        {"wrong receiver certificate", setMember(info, "receiverCert", pki->txCert.c_str()), 3, "+4930222",
         T434_ERR_NOT_OWN_CERT, 0},
        {"no receiver certificate", setMember(info, "receiverCert", nullptr), 3, "+4930222", T434_ERR_NOT_OWN_CERT, 0},
        {"unknown cipher", setMember(info, "symmetricCipher", "AES-192-CTR"), 3, "+4930222", T434_ERR_DECRYPT, 0},
        {"AES-256 named, 16-byte key", setMember(info, "symmetricCipher", "AES-256-CTR"), 3, "+4930222",
         T434_ERR_DECRYPT, 0},
        {"asymmetric cipher with a blank", setMember(info, "asymmetricCipher", "PKCS1/RSA "), 3, "+4930222",
         T434_ERR_MISSING_CRYPTO_DATA, 0},
        {"bad key hex", setMember(info, "rsaOfSymmetricKey", ("zz" + wrapped.substr(2)).c_str()), 3, "+4930222",
         T434_ERR_ILLEGAL_AES_KEY, 0},
        {"odd key hex", setMember(info, "rsaOfSymmetricKey", wrapped.substr(1).c_str()), 3, "+4930222",
         T434_ERR_ILLEGAL_AES_KEY, 0},
        {"untrusted CA, mode 2", other, 2, "+4930222", T434_ERR_UNTRUSTED, 0},
        {"untrusted CA, mode 1", other, 1, "+4930222", T434_ERR_INVALID_SIGNATURE, 0},
        {"SAN mismatch, mode 2", info, 2, "+49999", 0, 0},
        {"SAN mismatch, mode 3", info, 3, "+49999", T434_ERR_UNTRUSTED, 0},
        {"SAN mismatch, mode 7 (as 2)", info, 7, "+49999", 0, 0},
        {"mode 3 without number", info, 3, nullptr, T434_ERR_UNTRUSTED, 0},
        {"flipped signature", setFileMember(info, "hashvalue", flipped), 3, "+4930222", T434_ERR_INVALID_SIGNATURE, 0},
        {"signature one byte short", setFileMember(info, "hashvalue", sig.substr(2)), 3, "+4930222",
         T434_ERR_INVALID_SIGNATURE, 0},
        {"signature with a non-hex digit", setFileMember(info, "hashvalue", "x" + sig.substr(1)), 3, "+4930222",
         T434_ERR_INVALID_SIGNATURE, 0},
        {"IV of 31 digits", setFileMember(info, "iv", iv.substr(1)), 3, "+4930222", T434_ERR_DECRYPT, 0},
        {"IV of 34 digits", setFileMember(info, "iv", iv + "00"), 3, "+4930222", T434_ERR_DECRYPT, 0},
        {"IV with a non-hex digit", setFileMember(info, "iv", "g" + iv.substr(1)), 3, "+4930222", T434_ERR_DECRYPT, 0},
        {"no entry for the file", setFileMember(info, "filename", "other.pdf"), 3, "+4930222",
         T434_ERR_MISSING_CRYPTO_DATA, 0},
        {"garbage info", "{not json", 3, "+4930222", T434_ERR_NO_CRYPTO_INFO, 0},
        {"no info, mode 1", "-", 1, "+4930222", T434_ERR_INSECURE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        T434CryptoParams crypto = receiver();
        crypto.securityMode = c.mode;
        crypto.remotePartyNumber = c.remote;
        int rc = 0;
        int32_t authenticated = -1;
        Bytes plain;
        // The marker "-" becomes a null pointer, so no info record is inserted at all. That
        // differs from the garbage row, where a record exists but cannot be parsed, and the two
        // give different flags.
        int32_t flag = open(encrypted, c.info == "-" ? nullptr : c.info.c_str(), crypto, &rc, &authenticated, &plain);
        EXPECT_EQ(c.flag, flag);
        if (c.flag == 0) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(c.authenticated, authenticated);
            EXPECT_EQ(pdf_, plain);
        } else {
            // For a refused transfer the content and the authenticated value are not compared;
            // what counts is a negative result together with the exact flag checked above.
            EXPECT_LT(rc, 0);
        }
    }
    // Without info, mode 0 takes the documents as received.
    T434CryptoParams crypto = receiver();
    crypto.securityMode = 0;
    int rc = 0;
    Bytes plain;
    EXPECT_EQ(0, open(pdf_, nullptr, crypto, &rc, nullptr, &plain));
    // The 1 tells "accepted without any protection" apart from the 0 of a transfer that was
    // decrypted and verified. The plain PDF is passed in here, and it must come back unchanged.
    EXPECT_EQ(1, rc);
    EXPECT_EQ(pdf_, plain);
}

TEST_F(T434Crypto, SenderRefusesUntrustedReceiver) {
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    listInsertAtTail(&docs, record("doc.pdf", pdf_.data(), pdf_.size()));
    char *text = nullptr;
    T434CryptoParams c = sender();
    c.remoteCertificate = pki->otherCert.c_str();
    // This certificate comes from the other CA and names +4930222, while the sender expects
    // +4930111 under its own CA. The log pointer may be null in this call.
    EXPECT_EQ(-1064, encryptAndSignDocs(&docs, &c, nullptr, &text));
    c.remoteCertificate = nullptr;
    // Without a receiver certificate there is no key to encrypt for: the call returns 1, makes no
    // info text and leaves the document alone. The comparison below also shows that the refused
    // call before it had not touched the content.
    EXPECT_EQ(1, encryptAndSignDocs(&docs, &c, nullptr, &text));
    EXPECT_EQ(nullptr, text);
    auto *doc = static_cast<T434DocDetails *>(listGetFirst(&docs));
    EXPECT_EQ(pdf_, Bytes(doc->content, doc->content + doc->length));
    freeDocDetailsList(&docs);
}

// A result of 0 means match and 1 means no match. '?' stands for one character, and a star after
// other characters takes the rest, as in "12*" against "12345". A pattern that begins with a star
// does not act that way: "*" matches the empty number but not "5", and "*1" does not match "21".
TEST(T434CryptoNumbers, CmpNumbers) {
    struct Case {
        const char *pattern, *number;
        int result;
    };
    const Case cases[] = {
        {"12*", "12345", 0}, {"1?3", "123", 0}, {"1?3", "1234", 1}, {"*", "", 0},  {"*1", "21", 1},
        {"", "", 0},         {"123", "12", 1},  {"12", "123", 1},   {"+49*", "+4930", 0}, {"*", "5", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.result, cmpNumbers(c.pattern, c.number)) << c.pattern << " / " << c.number;
}

// URIs count when the scheme is "tel" in any case and something follows the colon. A bare "tel:",
// other schemes, and DNS names containing "tel" are left out, and the spelling and order of the
// certificate are kept.
TEST_F(T434Crypto, OnlyTelUrisCount) {
    struct Case {
        const char *name;
        const char *san;
        std::vector<std::string> uris;
    };
    const Case cases[] = {
        {"mixed", "subjectAltName=URI:tel:,URI:sip:123,URI:TEL:123,URI:http://tel/,DNS:tel.example\n", {"TEL:123"}},
        {"short only", "subjectAltName=URI:tel:\n", {}},
        {"sip only", "subjectAltName=URI:sip:123\n", {}},
        {"two numbers", "subjectAltName=URI:tel:1,URI:Tel:+4930*\n", {"tel:1", "Tel:+4930*"}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each row its own file names (san0, san1 and so on) in the shared
        // directory, so the suite's tx and rx files are not overwritten.
        std::string pem = makeCert(pki->dir, "san" + std::to_string(i++), "ca", c.san);
        X509 *cert = x509FromPem(pem.c_str(), (int32_t)pem.size(), 0);
        ASSERT_NE(nullptr, cert);
        ListHead list;
        listInitHead(&list, nullptr, nullptr, nullptr);
        int rc = getTelUriSanFieldFromCert(cert, &list, nullptr);
        std::vector<std::string> got;
        for (auto *e = static_cast<TelUriEntry *>(listGetFirst(&list)); e; e = static_cast<TelUriEntry *>(listGetNext(e)))
            got.push_back(e->uri);
        EXPECT_EQ(c.uris, got);
        // Finding no usable URI is reported as -1 and not as success with an empty list.
        EXPECT_EQ(c.uris.empty() ? -1 : 0, rc);
        freeTelUriList(&list);
        // The trust decision on the same certificate (mode 3, the sender's number).
        T434CryptoParams crypto = receiver();
        crypto.remotePartyNumber = "+4930222";
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        int trust = doWeTrustThisCertificate(cert, &crypto, &log);
        // The row with two numbers is the one that is trusted: its second entry is the pattern
        // "+4930*", which covers +4930222. The wildcard thus stands in the certificate, while the
        // number comes from our side. The mixed row yields just 123, which does not match.
        EXPECT_EQ(c.uris.size() == 2 ? 0 : -1, trust) << log.text;
        x509FreeCert(cert);
    }
}

TEST_F(T434Crypto, RootChainMustHoldCaCertificates) {
    X509 *cert = x509FromPem(pki->txCert.c_str(), (int32_t)pki->txCert.size(), 0);
    T434CryptoParams crypto = receiver();
    // This certificate was issued by the same CA as the one under test, but it is not a CA itself.
    // The exact log text pins the refusal to the check of the root, not to the number or the
    // signature.
    crypto.rootCaChain = pki->rxCert.c_str();  // an end-entity certificate
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    EXPECT_EQ(-1, doWeTrustThisCertificate(cert, &crypto, &log));
    EXPECT_STREQ("Certificate Check failed: check of root CA failed", log.text);
    x509FreeCert(cert);
}

TEST_F(T434Crypto, CipherAndSignatureHex) {
    uint8_t key[16] = {1, 2, 3};
    Bytes data(100, 7);
    // A 16-byte IV takes 32 hex digits plus the NUL, so 33 is the smallest buffer that works and
    // 32 must be refused.
    char iv[33];
    EXPECT_EQ(-1, cipherEnc("AES-128-CTR", data.data(), data.size(), key, 16, iv, 32));  // no room for the NUL
    // Encrypts in place, writes the IV it used into iv and returns the number of bytes. That the
    // round trip below ends at the original bytes also shows that the refused call above had not
    // altered the data.
    ASSERT_EQ(100, cipherEnc("AES-128-CTR", data.data(), data.size(), key, 16, iv, sizeof iv));
    EXPECT_EQ(32u, strlen(iv));
    std::string upper = iv;
    for (char &c : upper) c = (char)toupper(c);
    EXPECT_EQ(100, cipherDec("AES-128-CTR", data.data(), data.size(), key, 16, upper.c_str()));
    EXPECT_EQ(Bytes(100, 7), data);
    // The key length has to fit the cipher named: 16 bytes are not enough for AES-256, which takes
    // 32.
    EXPECT_EQ(-1, cipherEnc("AES-256-CTR", data.data(), data.size(), key, 16, iv, sizeof iv));
    // The length is given in bits, and the names are compared with regard to case.
    EXPECT_EQ(128, getKeyLenFromCipherType("AES-128-CTR"));
    EXPECT_EQ(-1, getKeyLenFromCipherType("aes-128-ctr"));

    RsaKey *priv = rsaFromPrivateKey(pki->txKey.c_str(), (int32_t)pki->txKey.size());
    X509 *cert = x509FromPem(pki->txCert.c_str(), (int32_t)pki->txCert.size(), 0);
    RsaKey *pub = rsaFromX509(cert);
    char hex[2048];
    EXPECT_EQ(-1, sign("SHA-1/PKCS1/RSA", priv, data.data(), data.size(), hex, sizeof hex));
    // A signature of 256 bytes needs 513 characters with its NUL, so a buffer of 512 is one too
    // small.
    EXPECT_EQ(-1, sign("SHA-256/PKCS1/RSA", priv, data.data(), data.size(), hex, 512));  // 512 digits + NUL
    ASSERT_EQ(0, sign("SHA-256/PKCS1/RSA", priv, data.data(), data.size(), hex, sizeof hex));
    std::string s = hex;
    EXPECT_EQ(512u, s.size());
    EXPECT_EQ(0, verifySignature("SHA-256/PKCS1/RSA", pub, data.data(), data.size(), s.c_str()));
    EXPECT_EQ(0, verifySignature("unknown", pub, data.data(), data.size(), s.c_str()));
    // SHA-512 is a known name, so the data is hashed differently and the SHA-256 signature no
    // longer fits.
    EXPECT_EQ(-1, verifySignature("SHA-512/PKCS1/RSA", pub, data.data(), data.size(), s.c_str()));
    // The first two have the wrong length, 510 and 514 digits. The last two have the right 512
    // characters but hold an 'x' or a 'g', so a length check alone would not catch them.
    for (const std::string &bad : {s.substr(2), s + "00", "0x" + s.substr(2), s.substr(0, 511) + "g"})
        EXPECT_EQ(-1, verifySignature("SHA-256/PKCS1/RSA", pub, data.data(), data.size(), bad.c_str())) << bad;
    rsaFreeKeys(priv);
    rsaFreeKeys(pub);
    x509FreeCert(cert);
}

// A valid PDF of at least `size` bytes: one page whose content stream holds varied bytes.
Bytes paddedPdf(size_t size) {
    std::string stream(size, '\0');
    // The letters advance by 7 modulo 26, and i / 1000 shifts the sequence once per thousand
    // bytes: index 1000 gives 'h' where the plain pattern would give 'g'. Data moved or swapped
    // over a longer distance is therefore likely to show in a comparison.
    for (size_t i = 0; i < size; i++) stream[i] = (char)('a' + (i * 7 + i / 1000) % 26);
    return faxtest::pdfAroundStream(stream);
}

// Large documents are signed on a thread while they are read, encrypted straight into the
// blocks, decrypted in two halves and written while the signature is checked: what goes out
// must still be what the command line opens, and what comes in is saved only when it is good.
TEST_F(T434Crypto, LargeTransferOpenedByOpensslConcurrent) {
    std::string tx = path("tx"), rx = path("rx"), plainRx = path("plain-rx");
    for (const std::string &d : {tx, rx, plainRx}) std::filesystem::create_directory(d);
    Bytes big = paddedPdf((3u << 20) + 5);
    writeBytes(tx + "/big.pdf", big.data(), big.size());
    writeBytes(tx + "/small.pdf", pdf_.data(), pdf_.size());
    T434CryptoParams tc = sender();
    ListHead blocks;
    listInitHead(&blocks, nullptr, nullptr, nullptr);
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    // With no document list given, the encoder takes the files from the tx directory itself, and
    // the parameters make it encrypt and sign them on the way.
    ASSERT_EQ(0, t434enc(tx.c_str(), nullptr, &blocks, nullptr, &tc, &log));
    Bytes message;
    for (auto *b = static_cast<T434Block *>(listGetFirst(&blocks)); b; b = static_cast<T434Block *>(listGetNext(b)))
        message.insert(message.end(), b->data, b->data + b->length);
    auto *last = static_cast<T434Block *>(listGetLast(&blocks));
    // The last block is usually not full. The bytes after its length must be zero, so no leftover
    // memory stays in the part of the block that carries no data.
    EXPECT_EQ(Bytes(T434_BLOCK_SIZE - last->length, 0), Bytes(last->data + last->length, last->data + T434_BLOCK_SIZE));
    t434FreeBlocks(&blocks);

    // Without keys the receiver keeps the documents as they came: encrypted, with the info entry.
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    // The stream points into message and does not copy it. It is reused for the decodes further
    // down and sees the byte changed there, so message must not be resized from here on.
    T434Stream stream{message.data(), message.size()};
    EXPECT_EQ(T434_ERR_FILE_SAVING, t434dec(plainRx.c_str(), &docs, &stream, nullptr, nullptr, &log));
    std::string info;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d; d = static_cast<T434DocDetails *>(listGetNext(d)))
        if (t434IsInfoName(d->presentedFilename)) info.assign(reinterpret_cast<char *>(d->content), d->length);
    ASSERT_FALSE(info.empty());
    std::string k = pki->dir + "/", out;
    Bytes wrapped = fromHex(member(info, "rsaOfSymmetricKey"));
    writeBytes(path("key.bin"), wrapped.data(), wrapped.size());
    ASSERT_EQ(0, run("openssl pkeyutl -decrypt -inkey " + k + "rx.key -pkeyopt rsa_padding_mode:oaep -in " +
                         path("key.bin") + " -out " + path("key.raw"), &out)) << out;
    std::string keyHex;
    for (uint8_t b : readBytes(path("key.raw"))) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
    // One index serves the list and the info's files array because both have the same order. It
    // advances past the info entry too, so this holds as long as no document follows that entry;
    // the filename assertion below would expose a mismatch.
    int index = 0;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d;
         d = static_cast<T434DocDetails *>(listGetNext(d)), index++) {
        if (t434IsInfoName(d->presentedFilename)) continue;
        std::string name = d->presentedFilename;
        SCOPED_TRACE(name);
        ASSERT_EQ(name, member(info, "filename", index));
        writeBytes(path("doc.enc"), d->content, d->length);
        Bytes sig = fromHex(member(info, "hashvalue", index));
        writeBytes(path("sig.bin"), sig.data(), sig.size());
        out.clear();
        ASSERT_EQ(0, run("openssl enc -d -aes-128-ctr -K " + keyHex + " -iv " + member(info, "iv", index) + " -in " +
                             path("doc.enc") + " -out " + path("doc.dec") + " && openssl dgst -sha256 -verify " + k +
                             "tx.pub -signature " + path("sig.bin") + " " + path("doc.dec"), &out)) << out;
        EXPECT_EQ(name == "big.pdf" ? big : pdf_, readBytes(path("doc.dec")));
    }
    freeDocDetailsList(&docs);
    EXPECT_TRUE(std::filesystem::is_empty(plainRx));  // encrypted bytes are no PDF

    // With keys: both saved as they were sent.
    T434CryptoParams rc = receiver();
    ASSERT_EQ(0, t434dec(rx.c_str(), &docs, &stream, nullptr, &rc, &log));
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d; d = static_cast<T434DocDetails *>(listGetNext(d))) {
        EXPECT_EQ(1, d->hashChecked);
        EXPECT_EQ(std::string(d->presentedFilename) == "big.pdf" ? big : pdf_, readBytes(rx + "/" + d->realFilename));
        // The saved files are removed so that the empty directory expected at the end proves
        // something about the tampered transfer and not about this one.
        std::filesystem::remove(rx + "/" + d->realFilename);
    }
    freeDocDetailsList(&docs);

    // One byte of the large document changed on the way: its signature fails while its check
    // and write are under way; nothing is saved and no child is left.
    size_t at = message.size() / 2;
    message[at] ^= 0x20;
    EXPECT_EQ(T434_ERR_INVALID_SIGNATURE, t434dec(rx.c_str(), &docs, &stream, nullptr, &rc, &log));
    freeDocDetailsList(&docs);
    EXPECT_TRUE(std::filesystem::is_empty(rx));
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// A large document is decrypted in two halves, the second from its own counter block; the
// counter carries across all 16 bytes, as the command line's does.
TEST_F(T434Crypto, SplitCipherMatchesOpensslConcurrent) {
    // 3145735 bytes: large enough for the split, and 7 more than a multiple of 16, so the last
    // cipher block is a partial one.
    Bytes data((3u << 20) + 7);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + (i >> 12));
    writeBytes(path("data.bin"), data.data(), data.size());
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f";
    Bytes key = fromHex(keyHex);
    // A counter ending in fff0 has 16 blocks, or 256 bytes, before it carries. The second half
    // starts roughly 98,000 blocks in, so its counter must be computed with the carry already
    // done; adding within the lower 64 bits alone would give wrong bytes.
    const char *ivs[] = {
        "00000000000000000000000000000000",
        "0000000000000000fffffffffffffff0",  // the half's counter carries into the upper 64 bits
        "fffffffffffffffffffffffffffffff0",  // and past the top, wrapping to zero
        "0123456789abcdef0123456789abcdef",
    };
    for (const char *iv : ivs) {
        SCOPED_TRACE(iv);
        std::string out;
        ASSERT_EQ(0, run("openssl enc -aes-128-ctr -K " + keyHex + " -iv " + iv + " -in " + path("data.bin") +
                             " -out " + path("data.enc"), &out)) << out;
        Bytes work = readBytes(path("data.enc"));
        // openssl produced the input, so an error made the same way in our encryption and
        // decryption cannot cancel out here.
        ASSERT_EQ((int64_t)work.size(), cipherDec("AES-128-CTR", work.data(), work.size(), key.data(), key.size(), iv));
        EXPECT_TRUE(work == data);
    }
}

// A document that turns out shorter than its record says stays without content and is signed
// as one that could not be read at all (the encoder refuses it then).
TEST_F(T434Crypto, ShortReadIsSignedAsEmpty) {
    Bytes big = paddedPdf(2u << 20);
    writeBytes(path("big.pdf"), big.data(), big.size());
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    T434DocDetails *doc = record("big.pdf", "", 0);
    // The record is reshaped into one whose file has not been read yet: no content, and a length
    // one byte more than the file on disk really has.
    free(doc->content);
    doc->content = nullptr;
    doc->length = big.size() + 1;
    listInsertAtTail(&docs, doc);
    T434CryptoParams c = sender();
    T434Seal *seal = nullptr;
    // The seal is begun before the content is there, as the signing runs alongside the reading.
    // The order of calls is begin, load, prepare, finish, free.
    ASSERT_EQ(0, t434SealBegin(&docs, &c, &seal));
    // The file ends one byte before the announced length, so loading fails and must not leave a
    // partly filled buffer behind.
    EXPECT_EQ(-660, loadFileContents(doc, dir_.c_str()));
    EXPECT_EQ(nullptr, doc->content);
    EXPECT_EQ(0, t434SealPrepare(seal, nullptr));
    char *text = nullptr;
    ASSERT_EQ(0, t434SealFinish(seal, &text));
    // The seal still completes and marks the document as signed; it neither hangs waiting for the
    // missing bytes nor reports an error of its own.
    EXPECT_EQ(1, doc->hashChecked);
    _cJSON_free(text, __func__, __LINE__);
    // The seal was begun on the records of this list, so it is released before they are.
    t434SealFree(seal);
    freeDocDetailsList(&docs);
}

}  // namespace
