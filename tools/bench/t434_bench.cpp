// Binary file transfer of one 10 MB PDF, secured, in wall-clock time (the PDF check runs in a
// child process): ours signs, encrypts and codes it (t434enc) and decodes, decrypts, verifies and
// checks it (t434dec), beside the peer's figure for the same file: openssl's own EVP calls as
// `openssl dgst -sha256 -sign` plus `openssl enc -aes-128-ctr` make them (and the verify and
// decrypt for receiving), without process start. Goal: within 1.2x of the peer.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/log.h"
#include "tests/faxdoc/support/pdf_fixture.h"
#include "tools/bench/bench_table.h"

using namespace tarvik;
using namespace benchtable;

namespace {

using Bytes = std::vector<uint8_t>;

std::string readText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void sh(const std::string &cmd) {
    if (system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
        fprintf(stderr, "t434 bench: failed: %s\n", cmd.c_str());
        exit(1);
    }
}

// A valid PDF of about `size` bytes: one page whose content stream holds random bytes.
Bytes bigPdf(size_t size) {
    std::mt19937 rng(5);
    std::string stream(size, '\0');
    for (char &c : stream) c = (char)(rng() & 0xFF);
    return tarvik::faxtest::pdfAroundStream(stream);
}

double bestMs(int runs, const std::function<void()> &fn) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

EVP_PKEY *loadKey(const std::string &path, bool priv) {
    FILE *f = fopen(path.c_str(), "r");
    EVP_PKEY *k = priv ? PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(""))
                       : PEM_read_PUBKEY(f, nullptr, nullptr, const_cast<char *>(""));
    fclose(f);
    return k;
}

// What `openssl dgst -sha256 -sign` and `openssl enc -aes-128-ctr` do with the file, and the
// reverse: one digest-sign (or verify) and one cipher pass over the bytes.
void peerPass(EVP_PKEY *key, bool sending, Bytes &data, Bytes &signature) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (sending) {
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        size_t n = 0;
        EVP_DigestSign(md, nullptr, &n, data.data(), data.size());
        signature.resize(n);
        EVP_DigestSign(md, signature.data(), &n, data.data(), data.size());
    }
    static const uint8_t k[16] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ctr(), nullptr, k, iv, sending ? 1 : 0);
    int out = 0;
    EVP_CipherUpdate(c, data.data(), &out, data.data(), (int)data.size());
    EVP_CipherFinal_ex(c, data.data() + out, &out);
    EVP_CIPHER_CTX_free(c);
    if (!sending) {
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
        if (EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) != 1) {
            fprintf(stderr, "t434 bench: peer verify failed\n");
            exit(1);
        }
    }
    EVP_MD_CTX_free(md);
}

}  // namespace

int main() {
    // The check's "PDF file has version" line for every run would only clutter the table.
    logLibCompatInit([](void *, const char *, va_list) { return 0; }, nullptr, 0);
    char tmpl[] = "/tmp/t434_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string d = std::string(tmpl) + "/";
    sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.pem -subj /CN=ca "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    for (const char *who : {"tx", "rx"}) {
        std::string n = who;
        sh("cd " + d + " && echo subjectAltName=URI:tel:" + (n == "tx" ? "222" : "111") + " > " + n +
           ".ext && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
           " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n +
           ".pem -extfile " + n + ".ext && openssl x509 -pubkey -noout -in " + n + ".pem > " + n + ".pub");
    }
    std::string ca = readText(d + "ca.pem"), txKey = readText(d + "tx.key"), txCert = readText(d + "tx.pem");
    std::string rxKey = readText(d + "rx.key"), rxCert = readText(d + "rx.pem");
    std::filesystem::create_directory(d + "tx");
    std::filesystem::create_directory(d + "rx");
    Bytes pdf = bigPdf(10u << 20);
    {
        std::ofstream f(d + "tx/doc.pdf", std::ios::binary);
        f.write(reinterpret_cast<const char *>(pdf.data()), (std::streamsize)pdf.size());
    }
    T434CryptoParams tx{txKey.c_str(), nullptr, txCert.c_str(), rxCert.c_str(), ca.c_str(), 3, "111"};
    T434CryptoParams rx{rxKey.c_str(), nullptr, rxCert.c_str(), nullptr, ca.c_str(), 3, "222"};

    // Timed: the sender's work and the release of its blocks. Gathering the blocks into one
    // buffer is only this bench's way of handing them to the receiving row, so it is not.
    Bytes message;
    double oursTx = 1e30;
    for (int run = 0; run < 5; run++) {
        ListHead blocks;
        listInitHead(&blocks, nullptr, nullptr, nullptr);
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        auto t0 = std::chrono::steady_clock::now();
        if (t434enc((d + "tx").c_str(), nullptr, &blocks, nullptr, &tx, &log) != 0) {
            fprintf(stderr, "t434 bench: encoding failed\n");
            exit(1);
        }
        auto t1 = std::chrono::steady_clock::now();
        message.clear();
        for (auto *b = static_cast<T434Block *>(listGetFirst(&blocks)); b; b = static_cast<T434Block *>(listGetNext(b)))
            message.insert(message.end(), b->data, b->data + b->length);
        auto t2 = std::chrono::steady_clock::now();
        t434FreeBlocks(&blocks);
        auto t3 = std::chrono::steady_clock::now();
        oursTx = std::min(oursTx, std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count());
    }
    // Timed: the receiver's work and the release of its records; removing the saved file again
    // is this bench's cleaning up, so it is not.
    double oursRx = 1e30;
    for (int run = 0; run < 5; run++) {
        ListHead docs;
        listInitHead(&docs, nullptr, nullptr, nullptr);
        T434Stream stream{message.data(), message.size()};
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        auto t0 = std::chrono::steady_clock::now();
        int32_t flags = t434dec((d + "rx").c_str(), &docs, &stream, nullptr, &rx, &log);
        if (flags != 0 || docs.count != 1) {
            fprintf(stderr, "t434 bench: decoding failed: %d\n", flags);
            exit(1);
        }
        std::string saved = d + "rx/" + static_cast<T434DocDetails *>(listGetFirst(&docs))->realFilename;
        freeDocDetailsList(&docs);
        oursRx = std::min(oursRx, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::filesystem::remove(saved);
    }

    double check = bestMs(5, [&] {
        if (checkpdf(pdf.data(), pdf.size(), 0) != 0) exit(1);
    });
    // The floor of receiving: what the libraries take for the same work with nothing around it.
    double parse = bestMs(5, [&] {
        char version[32];
        if (t434CheckPdfInProcess(pdf.data(), pdf.size(), version, sizeof version) != 0) exit(1);
    });
    std::string written = d + "rx/written.pdf";
    double write = 1e30;
    for (int run = 0; run < 5; run++) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        size_t at = 0;
        while (fd >= 0 && at < pdf.size()) {
            ssize_t n = ::write(fd, pdf.data() + at, pdf.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
        if (fd < 0 || close(fd) != 0 || at != pdf.size()) exit(1);
        write = std::min(write, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        unlink(written.c_str());
    }

    EVP_PKEY *priv = loadKey(d + "tx.key", true), *pub = loadKey(d + "tx.pub", false);
    Bytes work, signature;
    double peerTx = bestMs(5, [&] {
        work = pdf;
        peerPass(priv, true, work, signature);
    });
    Bytes sealed = work;
    double peerRx = bestMs(5, [&] {
        work = sealed;
        peerPass(pub, false, work, signature);
    });
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    std::filesystem::remove_all(tmpl);

    BenchTable t("t434", "our secured file transfer of one " + std::to_string(pdf.size()) + "-byte PDF (wall time)",
                 "openssl's EVP calls as its command line makes them");
    t.row("sign, encrypt and code", Figure::time(oursTx * 1e-3), Figure::time(peerTx * 1e-3), {Goal::ratioAtMost(1.2)});
    t.row("decode, decrypt, verify and check", Figure::time(oursRx * 1e-3), Figure::time(peerRx * 1e-3),
          {Goal::ratioAtMost(1.2)});
    t.row("  the PDF check on its own", Figure::time(check * 1e-3), Figure::none());
    t.row("  the rest (the difference)", Figure::time(std::max(0.0, oursRx - check) * 1e-3), Figure::time(peerRx * 1e-3));
    t.row("  PoDoFo's parse in this process", Figure::time(parse * 1e-3), Figure::none());
    t.row("  the file write on its own", Figure::time(write * 1e-3), Figure::none());
    t.row("  receiving against the floor", Figure::time(oursRx * 1e-3), Figure::time((peerRx + parse + write) * 1e-3));
    t.note("The PDF check parses the document with PoDoFo in a child process (a fork, its page faults and");
    t.note("its exit); the peer checks nothing. The receiver hashes the signature and writes the file while");
    t.note("the check runs, so the difference is less than the rest of receiving on its own. The floor is");
    t.note("the peer's passes plus PoDoFo's parse in this process and the file write, one after the other:");
    t.note("the same work done by the libraries alone, without the child that keeps a parser crash out of");
    t.note("the engine.");
    return t.print();
}
