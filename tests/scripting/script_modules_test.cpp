// Every script instance opens the script modules: each is a global table (and known to
// require), and md5 gives RFC 1321 digests through sum and sumhexa.

#include <gtest/gtest.h>

#include <string>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

using ScriptModules = testing::DorvelFixture;

// The script writes one line per module, so a missing global or one that differs from its
// package.loaded entry shows as a wrong line for that name. In the line after the loop, all 64
// bits set is 2^64-1, which a double rounds to 2^64, so the comparison holds. The C++ and Lua
// escapes reduce the replacement to \2\1, which swaps the groups and turns ab into ba.
TEST_F(ScriptModules, EveryInstanceHasThem) {
    writeFile("Mods.lua", luaOut() +
                              "function init(m) return 0 end\n"
                              "function run(m)\n"
                              "  for _, name in ipairs{'bit', 'md5', 'blwl', 'ccapi', 'vexa', 'regex'} do\n"
                              "    out(name .. ' ' .. type(_G[name]) .. ' ' .. tostring(package.loaded[name] == _G[name]))\n"
                              "  end\n"
                              "  out(tostring(bit.bnot(0) == 2^64) .. ' ' .. regex.replace('(a)(b)', 'ab', '\\\\2\\\\1'))\n"
                              "  out(tostring(require('md5') == md5) .. ' ' .. tostring(next(ccapi)))\n"
                              "  return 0\n"
                              "end\n");
    post("t:1", "Mods:1", "x");
    // The last nil comes from next(ccapi): the table is there but holds no entry.
    EXPECT_EQ(readFile("out"), "bit table true\nmd5 table true\nblwl table true\nccapi table true\n"
                               "vexa table true\nregex table true\ntrue ba\ntrue nil\n");
}

TEST_F(ScriptModules, Md5DigestsOfRfc1321) {
    struct Case {
        const char *message;
        const char *digest;
    };
    // The inputs run from no bytes to 80, so the last one spans more than one 64-byte MD5 block.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // sum gives the 16 raw bytes, sumhexa the same in lower-case hexadecimal.
    writeFile("Md5.lua", luaOut() +
                             "function init(m) return 0 end\n"
                             "function run(m)\n"
                             "  local raw = md5.sum(m.data)\n"
                             "  local hex = raw:gsub('.', function(c) return ('%02x'):format(c:byte()) end)\n"
                             "  out(#raw .. ' ' .. hex .. ' ' .. md5.sumhexa(m.data))\n"
                             "  return 0\n"
                             "end\n");
    std::string expected;
    // All posts append to the same out file, so the expected text grows in the same order as the
    // cases.
    for (const Case &c : cases) {
        post("t:1", "Md5:1", c.message);
        // The digest stands twice: first from the raw bytes of sum turned into hex by the script,
        // then from sumhexa. The leading 16 is the raw length, the same for the empty message.
        expected += std::string("16 ") + c.digest + " " + c.digest + "\n";
    }
    EXPECT_EQ(readFile("out"), expected);
}

}  // namespace
}  // namespace dorvel
