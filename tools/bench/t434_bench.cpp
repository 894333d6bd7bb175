// Binary file transfer of one 10 MB PDF, secured, in CPU time (this process's threads, the
// children it reaped and the PDF checkers, which run in processes of their own): ours signs,
// encrypts and codes it (t434enc) beside the peer's figure for the same file: openssl's own EVP
// calls as `openssl dgst -sha256 -sign` plus `openssl enc -aes-128-ctr` make them, without process
// start. Receiving (t434dec: decode, decrypt, verify, check and save) has no peer doing the same
// work, so it is compared with a floor: the same crypto passes, PoDoFo's parse of the document in
// this process and the write of the file, one after the other. Goals: sending within 1.2x of the
// peer, receiving within 1.3x of the floor. Ours and the peer's or floor's repetitions alternate.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

double seconds(const timeval &t) { return (double)t.tv_sec + (double)t.tv_usec * 1e-6; }

// CPU seconds so far of this process (every thread), of the children it reaped and of the PDF
// checkers waiting for a document (processes of their own, nobody's children here).
double cpuNow() {
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    double s = processCpuSeconds() + seconds(children.ru_utime) + seconds(children.ru_stime);
    int pids[8];
    int n = t434IdlePdfCheckers(pids, 8);
    for (int i = 0; i < n; i++) {
        clockid_t clock;
        timespec ts{};
        if (clock_getcpuclockid(pids[i], &clock) == 0 && clock_gettime(clock, &ts) == 0)
            s += (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    }
    return s;
}

// CPU seconds of one call of fn.
double cpuOf(const std::function<void()> &fn) {
    double t0 = cpuNow();
    fn();
    return cpuNow() - t0;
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
    // One CPU for the whole bench, its threads and the checker it starts: the receiver's threads
    // (a cipher half, the file write, the key read) and the checker would otherwise run beside
    // each other on cores that other loads share, and their CPU time would grow with that load
    // while the single-threaded floor's did not.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) fprintf(stderr, "t434 bench: not pinned to one CPU\n");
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

    EVP_PKEY *priv = loadKey(d + "tx.key", true), *pub = loadKey(d + "tx.pub", false);
    Bytes message, work, signature;
    // The sender's work and the release of its blocks. Gathering the blocks into one buffer is
    // only this bench's way of handing them to the receiving rows, so it is not timed.
    auto oursSend = [&] {
        ListHead blocks;
        listInitHead(&blocks, nullptr, nullptr, nullptr);
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        double t = cpuOf([&] {
            if (t434enc((d + "tx").c_str(), nullptr, &blocks, nullptr, &tx, &log) != 0) {
                fprintf(stderr, "t434 bench: encoding failed\n");
                exit(1);
            }
        });
        message.clear();
        for (auto *b = static_cast<T434Block *>(listGetFirst(&blocks)); b; b = static_cast<T434Block *>(listGetNext(b)))
            message.insert(message.end(), b->data, b->data + b->length);
        return t + cpuOf([&] { t434FreeBlocks(&blocks); });
    };
    // The receiver's work and the release of its records; removing the saved file again is this
    // bench's cleaning up, so it is not timed.
    auto oursReceive = [&] {
        ListHead docs;
        listInitHead(&docs, nullptr, nullptr, nullptr);
        T434Stream stream{message.data(), message.size()};
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        std::string saved;
        double t = cpuOf([&] {
            int32_t flags = t434dec((d + "rx").c_str(), &docs, &stream, nullptr, &rx, &log);
            if (flags != 0 || docs.count != 1) {
                fprintf(stderr, "t434 bench: decoding failed: %d\n", flags);
                exit(1);
            }
            saved = d + "rx/" + static_cast<T434DocDetails *>(listGetFirst(&docs))->realFilename;
            freeDocDetailsList(&docs);
        });
        std::filesystem::remove(saved);
        return t;
    };
    // The floor's parts: the crypto passes, the parse in this process and the write.
    std::string written = d + "rx/written.pdf";
    Bytes sealed;
    auto floorCrypto = [&] {
        return cpuOf([&] {
            work = sealed;
            peerPass(pub, false, work, signature);
        });
    };
    auto floorParse = [&] {
        return cpuOf([&] {
            char version[32];
            if (t434CheckPdfInProcess(pdf.data(), pdf.size(), version, sizeof version) != 0) exit(1);
        });
    };
    auto floorWrite = [&] {
        double t = cpuOf([&] {
            int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            size_t at = 0;
            while (fd >= 0 && at < pdf.size()) {
                ssize_t n = ::write(fd, pdf.data() + at, pdf.size() - at);
                if (n <= 0) break;
                at += (size_t)n;
            }
            if (fd < 0 || close(fd) != 0 || at != pdf.size()) exit(1);
        });
        unlink(written.c_str());
        return t;
    };

    // The first of each, untimed but for the first reception, which starts the PDF checker.
    (void)oursSend();
    work = pdf;
    peerPass(priv, true, work, signature);
    sealed = work;
    const double firstReceive = oursReceive();
    constexpr int kRuns = 11;
    std::vector<double> sendOurs, sendPeer, receiveOurs, receiveFloor, crypto, parse, write, check;
    for (int run = 0; run < kRuns; run++) {
        sendOurs.push_back(oursSend());
        sendPeer.push_back(cpuOf([&] {
            work = pdf;
            peerPass(priv, true, work, signature);
        }));
        receiveOurs.push_back(oursReceive());
        crypto.push_back(floorCrypto());
        parse.push_back(floorParse());
        write.push_back(floorWrite());
        receiveFloor.push_back(crypto.back() + parse.back() + write.back());
        check.push_back(cpuOf([&] {
            if (checkpdf(pdf.data(), pdf.size(), 0) != 0) exit(1);
        }));
    }
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    std::filesystem::remove_all(tmpl);

    auto times = [](std::vector<double> v) { return Figure::samples(Kind::Time, std::move(v)); };
    BenchTable t("t434", "our secured file transfer of one " + std::to_string(pdf.size()) + "-byte PDF (CPU time)",
                 "openssl's EVP calls as its command line makes them");
    t.row("sign, encrypt and code", times(sendOurs), times(sendPeer), {Goal::ratioAtMost(1.2)});
    t.floorRow("decode, decrypt, verify, check and save", times(receiveOurs), times(receiveFloor),
               {Goal::ratioAtMost(1.3)});
    t.row("  the floor's crypto passes", times(crypto), Figure::none());
    t.row("  the floor's parse in this process", times(parse), Figure::none());
    t.row("  the floor's file write", times(write), Figure::none());
    t.row("  the PDF check on its own (checkpdf)", times(check), Figure::none());
    t.row("  the first reception (starts a checker)", Figure::time(firstReceive), Figure::none());
    t.note("Receiving decodes the message, decrypts and verifies the document, has a checker process parse");
    t.note("it and saves it; no peer does that work, so its floor is the parts done by the libraries alone:");
    t.note("the peer's crypto passes, PoDoFo's parse in this process and the file write. The checker, a");
    t.note("process of its own that keeps a parser crash out of the engine, is started once and kept; its");
    t.note("CPU time counts. Ours and the peer's (or the floor's) repetitions alternate, all on one CPU.");
    return t.print();
}
