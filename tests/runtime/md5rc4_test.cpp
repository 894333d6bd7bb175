/*
 * Checks MD5 and an RC4 stream cipher against known digests and ciphertexts, OpenSSL and the
 * system's md5sum. The digest helper feeds data in chosen piece sizes, since splitting the input
 * must not change the result. RC4 is tested on two levels: init_rc4 and get_next_k give the raw
 * keystream, while cryptBlock works from a stored key and a running counter and uses a separate
 * key for each block. As that counter moves on, calls on one state have to follow the order of the
 * data.
 */
#include "runtime/md5rc4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// The high four bits come first, so 0xd4 gives index 13, 'd', and then '4'.
std::string hex(const uint8_t *data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t n = 0; n < length; n++) {
        out += kDigits[data[n] >> 4];
        out += kDigits[data[n] & 15];
    }
    return out;
}

// Digest of data fed in pieces of `piece` bytes (0: one call).
std::string md5Of(const std::vector<uint8_t> &data, size_t piece) {
    Md5Context c;
    MD5Init(&c);
    if (piece == 0) {
        MD5Update(&c, data.data(), data.size());
    } else {
        // The last piece is cut to what is left: 80 bytes in pieces of 63 go in as 63 and 17.
        // Empty data skips the loop, so MD5Final follows MD5Init directly.
        for (size_t at = 0; at < data.size(); at += piece)
            MD5Update(&c, data.data() + at, std::min(piece, data.size() - at));
    }
    uint8_t digest[16];
    MD5Final(digest, &c);
    return hex(digest, 16);
}

std::vector<uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

TEST(Md5, TestSuiteOfTheRfcInOneCallAndInPieces) {
    const struct {
        const char *text;
        const char *digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : kCases) {
        // MD5 works on blocks of 64 bytes, so these sizes end a call just before, on and just
        // after a block boundary.
        for (size_t piece : {0, 1, 63, 64, 65}) {
            EXPECT_EQ(md5Of(bytes(c.text), piece), c.digest) << '"' << c.text << "\" in pieces of " << piece;
        }
    }
}

TEST(Md5, AgreesWithOpenSslAcrossBlockBoundaries) {
    std::vector<uint8_t> data(10000);
    uint32_t seed = 7;
    // A small generator with a fixed seed gives the same bytes on each run; its unsigned
    // arithmetic wraps by definition.
    for (auto &b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    // Padding adds one byte and an 8-byte length, so 55 bytes just fill a block (55 + 1 + 8 = 64)
    // and 56 need a second one. 119 and 120 meet the same limit one block later.
    for (size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 121, 128, 4097, 10000}) {
        const std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
        uint8_t want[16];
        unsigned int wantLength = 0;
        ASSERT_EQ(EVP_Digest(part.data(), part.size(), want, &wantLength, EVP_md5(), nullptr), 1);
        for (size_t piece : {0, 1, 63, 64, 65, 1000}) {
            EXPECT_EQ(md5Of(part, piece), hex(want, wantLength)) << length << " bytes in pieces of " << piece;
        }
    }
}

// Random files, each read back and fed in pieces, against the system's md5sum.
TEST(Md5, AgreesWithMd5sumOnRandomFiles) {
    if (access("/usr/bin/md5sum", X_OK) != 0) GTEST_SKIP() << "md5sum is not installed";
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/md5_test.XXXXXX";
    // mkdtemp() writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string folder = dir.data();
    // The seed differs from run to run, and the trace prints it on failure so that the same data
    // can be made again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 4096, 65537, 200003}) {
        std::vector<uint8_t> data(length);
        for (auto &b : data) b = static_cast<uint8_t>(random());
        const std::string file = folder + "/f" + std::to_string(length);
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (length > 0) {
            ASSERT_EQ(fwrite(data.data(), 1, length, f), length);
        }
        // Closing flushes the buffered bytes, which has to happen before md5sum reads the file.
        fclose(f);
        FILE *p = popen(("/usr/bin/md5sum '" + file + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = "";
        const bool got = fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        // The file is deleted before the result is asserted, so a failed read doesn't leave it
        // behind.
        unlink(file.c_str());
        ASSERT_TRUE(got);
        // md5sum prints the digest first, as 32 hex digits, followed by the file name.
        const std::string want(line, 32);
        for (size_t piece : {1, 63, 64, 65}) {
            EXPECT_EQ(md5Of(data, piece), want) << length << " bytes in pieces of " << piece;
        }
    }
    // rmdir() removes only an empty directory, which holds here because each round has deleted its
    // file.
    rmdir(folder.c_str());
}

TEST(Md5, FinalClearsTheContext) {
    Md5Context c;
    MD5Init(&c);
    MD5Update(&c, "abc", 3);
    uint8_t digest[16];
    MD5Final(digest, &c);
    Md5Context zero;
    std::memset(&zero, 0, sizeof zero);
    // The comparison covers the whole struct, so every byte of the context has to be zero and not
    // just the digest state.
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

// ---- RC4 ----------------------------------------------------------------------------------

TEST(Rc4, KnownKeystreams) {
    const struct {
        const char *key;
        const char *plain;
        const char *cipher;
    } kCases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto &c : kCases) {
        Rc4State s;
        ASSERT_EQ(init_rc4(&s, reinterpret_cast<const uint8_t *>(c.key), static_cast<int32_t>(strlen(c.key))), 0);
        std::vector<uint8_t> out = bytes(c.plain);
        // get_next_k() gives one keystream byte per call. For the first row 'P' is 0x50 and the
        // keystream starts with 0xeb, which gives 0xbb.
        for (auto &b : out) b ^= get_next_k(&s);
        EXPECT_EQ(hex(out.data(), out.size()), c.cipher) << c.key;
    }
}

TEST(Rc4, KeyLengthsOutsideTheRangeAreRefused) {
    Rc4State s;
    // With a known pattern in the state, a refused call that still wrote something would show in
    // the comparison below.
    std::memset(&s, 0xAB, sizeof s);
    const Rc4State before = s;
    // One byte more than the longest accepted key, so the length 257 still describes real memory.
    const uint8_t key[257] = {1};
    for (int32_t length : {0, -1, 257}) {
        EXPECT_EQ(init_rc4(&s, key, length), -1) << length;
        EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << length;
    }
    EXPECT_EQ(init_rc4(&s, key, 256), 0);

    uint8_t data[4] = {};
    for (int32_t length : {0, 257}) {
        // The stored length is set directly, without init_rc4, so cryptBlock has to refuse it by
        // its own check.
        s.keyLength = length;
        s.counter = 0;
        EXPECT_EQ(cryptBlock(&s, data, 4), -1) << length;
    }
    // The key length is valid again, so the error now comes from the negative data length.
    s.keyLength = 1;
    EXPECT_EQ(cryptBlock(&s, data, -1), -1);
}

TEST(Rc4, PrintHexKeepsTheLow24Bits) {
    const struct {
        uint32_t value;
        const char *text;
    } kCases[] = {{0, "000000"}, {0xabcdef, "abcdef"}, {(1u << 24) + 255, "0000ff"}, {0xffffffff, "ffffff"}};
    for (const auto &c : kCases) {
        char text[8];
        // Filling with 'x' means the text compares equal only if printHex writes the terminator
        // itself, which the returned 6 doesn't count.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(printHex(text, c.value), 6);
        EXPECT_STREQ(text, c.text);
    }
}

// Stores the raw key and starts at position 0. It doesn't call init_rc4, since cryptBlock derives
// the key of each block itself. The key has to fit into s.key, as the length isn't checked here.
Rc4State streamState(const std::string &key) {
    Rc4State s;
    std::memset(&s, 0, sizeof s);
    std::memcpy(s.key, key.data(), key.size());
    s.keyLength = static_cast<int32_t>(key.size());
    s.counter = 0;
    return s;
}

TEST(Rc4, StreamInAnyPiecesAndBackAgain) {
    std::vector<uint8_t> plain(10000);
    for (size_t n = 0; n < plain.size(); n++) plain[n] = static_cast<uint8_t>(n * 7 + 3);
    Rc4State whole = streamState("stored key");
    std::vector<uint8_t> once = plain;
    ASSERT_EQ(cryptBlock(&whole, once.data(), static_cast<int32_t>(once.size())), 0);
    EXPECT_NE(once, plain);

    // Blocks are 4096 bytes long. Pieces of 4095 stop one byte short of the first boundary, and
    // pieces of 5904 leave a second call of 4096 bytes that starts inside a block and crosses into
    // the next.
    for (int32_t piece : {1, 4095, 5904}) {
        Rc4State s = streamState("stored key");
        std::vector<uint8_t> pieces = plain;
        for (size_t at = 0; at < pieces.size(); at += static_cast<size_t>(piece)) {
            const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(piece), pieces.size() - at));
            ASSERT_EQ(cryptBlock(&s, pieces.data() + at, n), 0);
        }
        EXPECT_EQ(pieces, once) << "pieces of " << piece;
    }

    // XOR with the same keystream restores the data, but that takes a fresh state, because the
    // counter of the first one already stands past these 10000 bytes.
    Rc4State back = streamState("stored key");
    ASSERT_EQ(cryptBlock(&back, once.data(), static_cast<int32_t>(once.size())), 0);
    EXPECT_EQ(once, plain);
}

TEST(Rc4, EveryBlockHasItsOwnKey) {
    // Bytes 0 and 4096 of zeros are the first keystream bytes of the keys of blocks 0 and 1:
    // the stored key XOR the six hex digits of the block number plus the offset.
    const std::string key = "0123456789";
    // Zeros XOR keystream is the keystream itself, so the output can be compared with get_next_k()
    // directly.
    std::vector<uint8_t> zeros(2 * RC4_BLOCK_SIZE, 0);
    Rc4State s = streamState(key);
    ASSERT_EQ(cryptBlock(&s, zeros.data(), static_cast<int32_t>(zeros.size())), 0);
    for (uint32_t block : {0u, 1u}) {
        char h[7];
        printHex(h, block + RC4_BLOCK_OFFSET);
        uint8_t blockKey[10];
        // The six digits repeat along the ten key bytes, so bytes 6 to 9 use digits 0 to 3 again.
        for (size_t n = 0; n < key.size(); n++) blockKey[n] = static_cast<uint8_t>(key[n] ^ h[n % 6]);
        Rc4State k;
        ASSERT_EQ(init_rc4(&k, blockKey, 10), 0);
        EXPECT_EQ(zeros[block * RC4_BLOCK_SIZE], get_next_k(&k)) << block;
    }
    // If both blocks used the same key, their keystreams would start with the same 64 bytes.
    EXPECT_NE(std::vector<uint8_t>(zeros.begin(), zeros.begin() + 64),
              std::vector<uint8_t>(zeros.begin() + RC4_BLOCK_SIZE, zeros.begin() + RC4_BLOCK_SIZE + 64));
}

}  // namespace
}  // namespace tarvik
