// A job's decrypted private key and its password do not outlive the job in memory it gives back.
// The tracking allocator's free is wrapped for this executable (-Wl,--wrap in tests/CMakeLists.txt):
// while a secret is armed, every block on its way out is searched for it.

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "runtime/crypto.h"
#include "runtime/json.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "t30/t30.h"
#include "t30/t30_int.h"

namespace {

std::atomic<const char *> gSecret{nullptr};
std::atomic<int> gBlocksHoldingSecret{0};

}  // namespace

// tarvik::my_free(void *, const char *, int) as the linker names it.
extern "C" void __real__ZN6tarvik7my_freeEPvPKci(void *p, const char *function, int line);
extern "C" void __wrap__ZN6tarvik7my_freeEPvPKci(void *p, const char *function, int line) {
    const char *secret = gSecret.load();
    if (p != nullptr && secret != nullptr) {
        const auto *header = static_cast<const tarvik::MyMallocHeader *>(p) - 1;
        if (memmem(p, header->size, secret, strlen(secret)) != nullptr) gBlocksHoldingSecret++;
    }
    __real__ZN6tarvik7my_freeEPvPKci(p, function, line);
}

namespace tarvik {
namespace {

int dropSend(void *, const char *) { return 0; }

// hex(IV || cipher) of `plain` under the session key, as a signalling side sends it.
std::string encrypted(const std::string &plain) {
    const uint8_t *key = tkGetAesSessionKey(nullptr);
    const uint8_t iv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    uint8_t block[16 + 256];
    memcpy(block, iv, sizeof iv);
    const int length = aesEncrypt(reinterpret_cast<const uint8_t *>(plain.data()), static_cast<int32_t>(plain.size()),
                                  key, iv, block + sizeof iv);
    if (length < 0) return "";
    char hex[2 * sizeof block + 1];
    if (hexenc(hex, sizeof hex, block, sizeof iv + static_cast<size_t>(length)) < 0) return "";
    return hex;
}

// Arms the search for one secret for the life of a scope.
class SecretWatch {
public:
    explicit SecretWatch(const char *secret) {
        gBlocksHoldingSecret = 0;
        gSecret = secret;
    }
    ~SecretWatch() { gSecret = nullptr; }
    int blocksHoldingSecret() const { return gBlocksHoldingSecret.load(); }
};

TEST(T30Secrets, NoBlockGivenBackHoldsTheDecryptedKeyOrPassword) {
    static int host;
    tkInit(&host, "test", 0, "P9", dropSend, nullptr, nullptr);
    const char *const key = "-----BEGIN PRIVATE KEY----- only-in-this-test 5f1c";
    const char *const password = "password only-in-this-test 8e07";
    {
        // The search sees what is freed: a block holding the text is found.
        SecretWatch watch(key);
        char *copy = MY_STRDUP(key);
        MY_FREE(copy);
        ASSERT_EQ(watch.blocksHoldingSecret(), 1);
    }
    for (const char *secret : {key, password}) {
        SCOPED_TRACE(secret);
        SecretWatch watch(secret);
        auto *t = static_cast<T30Instance *>(t30Interface.Alloc());
        ASSERT_NE(t, nullptr);
        const std::string request = R"({"command":"faxReceivePoll","jobId":"j","channelName":"line",)"
                                    R"("imagePath":"/tmp","maxCompression":"T.6-MMR","localPrivateRsaKey":")" +
                                    encrypted(key) + R"(","localPrivateRsaKeyPassword":")" + encrypted(password) +
                                    R"("})";
        cJSON *json = cJSON_Parse(request.c_str());
        ASSERT_NE(json, nullptr);
        t30Interface.Cmd(t, json);
        cJSON_Delete(json);
        // The decoder put the plain text into the job's command.
        ASSERT_STREQ(secret == key ? t->command.localPrivateRsaKey : t->command.localPrivateRsaKeyPassword, secret);
        t30Interface.Free(t);
        EXPECT_EQ(watch.blocksHoldingSecret(), 0);
    }
}

}  // namespace
}  // namespace tarvik
