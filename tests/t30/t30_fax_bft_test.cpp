// Binary file transfer engine to engine: one engine (build/Tarvik) runs a "faxSend" job on one
// channel and a "faxReceive" job on another, the two channels sending to each other over RTP or
// T.38 on loopback. With certificates on both sides the sender first fetches the receiver's
// certificate by polling (statuses 309 and 310 on the sending job, 207 and 208 on the receiving
// one), then sends a PDF encrypted for it and signed; the received file must equal the sent one.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/t30/support/fax_call.h"
#include "tests/faxdoc/support/pdf_fixture.h"

namespace tarvik {
namespace {

using faxcall::Child;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, just as an empty file does.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two lower-case digits a byte, high half first: 0x4f gives 4 and 15, so "4f".
std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// An encrypted command member: hex of IV and AES-256-CBC cipher text under the session key.
std::string encryptForEngine(const std::string &text, const std::string &keyHex) {
    // `keyHex` must hold at least 64 hex digits, two for each of the 32 key bytes; `stoi` or
    // `substr` throws on a shorter one.
    unsigned char key[32], iv[16];
    for (int i = 0; i < 32; i++) key[i] = static_cast<unsigned char>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
    // A new IV for each call, since both private keys are encrypted under the same session key.
    if (RAND_bytes(iv, sizeof iv) != 1) return "";
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough: 1700 bytes of text become 1712
    // in a buffer of 1732.
    std::vector<unsigned char> out(text.size() + 32);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The chain stops at the first step that fails. The final step writes the padded last block
    // behind the `n` bytes already there, so the whole length is `n + tail`.
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char *>(text.data()),
                                      static_cast<int>(text.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The IV takes the first 32 hex digits and the cipher text follows. An empty string means
    // failure.
    return ok ? hex(iv, sizeof iv) + hex(out.data(), static_cast<size_t>(n + tail)) : "";
}

// Returns the text with its quotes, so callers must not add their own; the hex from
// `encryptForEngine` does need them. PEM text has line ends, which JSON does not allow raw in a
// string. Other control characters pass unchanged.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

// A PDF the receiving document check can parse: one page with an empty content stream.
std::string smallPdf() {
    // Called once to write the sent file and again to check the received one, so it must give the
    // same bytes each time.
    std::vector<uint8_t> pdf = faxtest::pdfAroundStream("");
    return std::string(pdf.begin(), pdf.end());
}

// What one call left behind, filled in by `runTransfer` on its own thread and judged by the test
// after the join.
struct Transfer {
    std::vector<faxcall::Status> tx, rx;
    std::string rxFile;  // the realFilename the receiving job reported
    // -1 stays when the receiving job reported no document, which keeps that apart from a reported
    // 0.
    int encrypted = -1, hashChecked = -1;
    // Empty when both jobs ended in time; otherwise the step that went wrong.
    std::string failure;
};

// Makes the keys and the document, opens both channels, starts both jobs and gathers their
// statuses until each has finished. It makes no test assertions itself: a setup error comes back
// in `failure`.
Transfer runTransfer(const std::string &dir, bool t38) {
    Transfer r;
    const std::string src = dir + "/src", dst = dir + "/dst";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    std::ofstream(src + "/report.pdf", std::ios::binary) << smallPdf();
    std::string cert[2], key[2];
    // Index 0 is the sender (channel a, job tx), index 1 the receiver (channel b, job rx).
    for (int i = 0; i < 2; i++) {
        const std::string k = dir + "/key" + std::to_string(i) + ".pem", c = dir + "/cert" + std::to_string(i) + ".pem";
        // The document coder wants the fax number as a tel URI in the certificate.
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fax" + std::to_string(i) +
                                " -addext subjectAltName=URI:tel:+4930123456" + std::to_string(i) + " -keyout " + k +
                                " -out " + c + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            r.failure = "openssl req failed";
            return r;
        }
        key[i] = readFile(k);
        cert[i] = readFile(c);
    }

    Child engine;
    const std::string keptDir = kept::folder(t38 ? "t38" : "rtp");
    if (!keptDir.empty()) engine.keepLinesIn(keptDir + "/engine.status");
    if (!engine.start({faxcall::testBinDir() + "/../Tarvik", "stdio", "0", "P1"}, true, dir + "/engine.err", dir)) {
        r.failure = "engine not started";
        return r;
    }
    std::string line;
    if (!engine.readLine(&line, 10000)) {
        r.failure = "no idle line";
        return r;
    }
    // The engine's first line must carry the session key, without which the private keys cannot be
    // passed on.
    const size_t at = line.find("\"sessionKey\":\"");
    if (at == std::string::npos) {
        r.failure = "no session key: " + line;
        return r;
    }
    // The searched text is 14 characters long, and the 64 hex digits of a 32-byte key follow it.
    const std::string sessionKey = line.substr(at + 14, 64);

    // Each channel sends to the other's port.
    const int port[2] = {faxcall::freeUdpPort(), faxcall::freeUdpPort()};
    auto sdp = [t38](int p) {
        // The doubled backslashes put the JSON escapes \r\n into the command; real line ends would
        // break the JSON string the SDP stands in.
        return std::string("v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n") +
               (t38 ? "m=image " + std::to_string(p) + " udptl t38\\r\\n"
                    : "m=audio " + std::to_string(p) + " RTP/AVP 8\\r\\na=rtpmap:8 PCMA/8000\\r\\n");
    };
    for (int i = 0; i < 2; i++) {
        // T.38 gets exactly one port, RTP a range of two: with port 40000, low is 40000 and high
        // 40001.
        engine.write(std::string("{\"command\":\"channelOpen\",\"channelName\":\"") + (i == 0 ? "a" : "b") +
                     "\",\"mediaDriver\":\"" + (t38 ? "t.38-udptl" : "g.711-rtp") +
                     "\",\"timing\":\"master\",\"localIp\":\"IN IP4 127.0.0.1\",\"localPortLow\":" +
                     std::to_string(port[i]) + ",\"localPortHigh\":" + std::to_string(port[i] + (t38 ? 0 : 1)) +
                     ",\"remoteSdp\":\"" + sdp(port[1 - i]) + "\",\"localSdp\":\"" + sdp(port[i]) + "\"}");
        bool opened = false;
        // Lines read here are dropped, so both channels must be open before a job starts, or its
        // statuses would be lost. The 5 s limit starts again with each line.
        while (!opened && engine.readLine(&line, 5000)) {
            if (line.find("\"101 channelOpened\"") != std::string::npos &&
                line.find("\"localPort\":" + std::to_string(port[i])) != std::string::npos)
                opened = true;
        }
        if (!opened) {
            r.failure = "channel not opened on its port";
            return r;
        }
    }
    // Both certificates are self-signed, so both sides get the two of them together as roots, and
    // each can check the other's.
    const std::string common = ",\"maxCompression\":\"T.6-MMR\",\"enableBft\":1,\"securityMode\":0,\"certificateOfRootCA\":" +
                               jsonText(cert[0] + cert[1]);
    // The receive job is given first, so that channel b has its job before channel a starts to
    // call.
    engine.write("{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"b\",\"imagePath\":\"" + dst + "\"" +
                 common + ",\"localCertificate\":" + jsonText(cert[1]) + ",\"localPrivateRsaKey\":\"" +
                 encryptForEngine(key[1], sessionKey) + "\"}");
    engine.write("{\"command\":\"faxSend\",\"jobId\":\"tx\",\"channelName\":\"a\",\"imagePath\":\"" + src + "\"" + common +
                 ",\"localCertificate\":" + jsonText(cert[0]) + ",\"localPrivateRsaKey\":\"" +
                 encryptForEngine(key[0], sessionKey) + "\",\"pdfFiles\":[{\"realFilename\":\"report.pdf\"}]}");

    int ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (ended < 2 && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the loop look at the deadline even when the engine says nothing.
        if (!engine.readLine(&line, 500)) continue;
        cJSON *o = cJSON_Parse(line.c_str());
        if (o == nullptr) continue;
        const std::string job = faxcall::textOf(o, "jobId");
        if (job == "tx" || job == "rx") {
            faxcall::Status s;
            s.status = faxcall::textOf(o, "status");
            s.errorText = faxcall::textOf(o, "errorText");
            (job == "tx" ? r.tx : r.rx).push_back(s);
            // Both jobs must finish: if the sender ends first, the receiver's statuses are still
            // to be read.
            if (s.status == "105 OPERATION FINISHED") ended++;
            const cJSON *docs = cJSON_GetObjectItem(o, "pdfFiles");
            // With no document, or more than one, `rxFile` stays empty and the test fails on it.
            if (job == "rx" && s.status == "306 RX END OK" && docs != nullptr && cJSON_GetArraySize(docs) == 1) {
                const cJSON *d = cJSON_GetArrayItem(docs, 0);
                r.rxFile = faxcall::textOf(d, "realFilename");
                r.encrypted = faxcall::numberOf(d, "encrypted");
                r.hashChecked = faxcall::numberOf(d, "hashChecked");
            }
        }
        // `docs` and `d` point into `o`, so it is freed only after their values are taken.
        cJSON_Delete(o);
    }
    // No return here: the engine must still be told to exit, and the statuses so far help to
    // explain the failure.
    if (ended < 2) r.failure = "the jobs did not end in time";
    engine.write("{\"command\":\"exit\",\"exitCode\":0}");
    (void)engine.wait(5000);
    // The keys and certificates are new in every run, so only what the receiver wrote is kept.
    kept::files(keptDir, dst);
    return r;
}

// Drops only repeats in a row: several "204 TX PAGE" become one, while the two "203 RX DIS",
// before and after the poll, both stay.
std::vector<std::string> texts(const std::vector<faxcall::Status> &statuses) {
    std::vector<std::string> out;
    for (const faxcall::Status &s : statuses)
        if (out.empty() || out.back() != s.status) out.push_back(s.status);
    return out;
}

TEST(T30FaxBft, CertificatePollThenEncryptedDocumentEngineToEngine) {
    struct Case {
        const char *name;
        bool t38;
    };
    const Case cases[] = {{"RTP", false}, {"T.38", true}};
    std::string dirs[2];
    Transfer results[2];
    std::vector<std::thread> calls;
    for (int i = 0; i < 2; i++) {
        char tmpl[] = "/tmp/t30_bft_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dirs[i] = tmpl;
        // `i` is captured by value because the loop changes it. Each thread writes only its own
        // element of `results`, so no lock is needed.
        calls.emplace_back([&, i] { results[i] = runTransfer(dirs[i], cases[i].t38); });
    }
    // The results may be read only after the join.
    for (std::thread &c : calls) c.join();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].name);
        const Transfer &r = results[i];
        EXPECT_EQ(r.failure, "");
        // The sender fetches the certificate, then sends; the receiver gives it, then receives.
        EXPECT_EQ(texts(r.tx), (std::vector<std::string>{"201 RX CED", "202 RX V21 PREAMBLE", "203 RX DIS", "303 RX DCS",
                                                         "304 RX TCF", "309 RX POLL", "310 RX POLL END OK", "203 RX DIS",
                                                         "204 TX PAGE", "205 TX END OK", "105 OPERATION FINISHED"}));
        EXPECT_EQ(texts(r.rx), (std::vector<std::string>{"300 TX CED", "302 TX V21 PREAMBLE", "207 TX POLL",
                                                         "208 TX POLL END OK", "303 RX DCS", "304 RX TCF",
                                                         "305 RX PAGE", "306 RX END OK", "105 OPERATION FINISHED"}));
        for (const faxcall::Status &s : r.rx) EXPECT_EQ(s.errorText, "") << s.status;
        for (const faxcall::Status &s : r.tx) EXPECT_EQ(s.errorText, "") << s.status;
        EXPECT_EQ(r.encrypted, 1);
        EXPECT_EQ(r.hashChecked, 1);
        // Stops here on an empty name, which would leave only the folder's path to read.
        ASSERT_NE(r.rxFile, "");
        EXPECT_EQ(readFile(dirs[i] + "/dst/" + r.rxFile), smallPdf());
        // `HasFailure` covers the whole test, so a failure in the RTP call keeps the T.38 folder
        // too.
        if (!HasFailure()) std::filesystem::remove_all(dirs[i]);
    }
}

}  // namespace
}  // namespace tarvik
