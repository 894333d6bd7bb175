// The script module blwl over number-list files written by the test, and the list
// tool that builds and prints them.

#include "scripting/mod_blwl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scripting/support/module_state.h"

namespace dorvel {
namespace {

// One record as it stands in the file: character, child and sibling big-endian.
std::string record(char c, int32_t child, int32_t sibling) {
    // A record takes 9 bytes: the character and two words of four. The cast to unsigned gives
    // negative words their two's complement bytes, so -2 becomes ff ff ff fe, and 18 becomes 00 00
    // 00 12.
    std::string bytes(1, c);
    for (int32_t word : {child, sibling})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((static_cast<uint32_t>(word) >> shift) & 0xff);
    return bytes;
}

// The list of 123 and 1245: 1 -> 2 -> 3*, with 4 -> 5* as the sibling of 3.
std::string twoNumbers() {
    // Child and sibling are byte offsets into the file, where the five records start at 0, 9, 18,
    // 27 and 36. So '1' points to '2' at 9, and '3' has '4' at 27 as its sibling. -1 means that
    // there is none, and -2 as the child marks the end of a number.
    return record('1', 9, -1) + record('2', 18, -1) + record('3', -2, 27) + record('4', 36, -1) +
           record('5', -2, -1);
}

// Each test works in a new directory of its own, so fixed names such as two.bin cannot clash
// between tests or parallel runs.
class NumberList : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/blwl-ut-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &bytes) const {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when the path is returned. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::string dir_;
};

TEST_F(NumberList, LookUpFromLua) {
    std::string list = write("two.bin", twoNumbers());
    ASSERT_EQ(read(list).size(), 45u);
    struct Case {
        const char *number;   // a Lua expression
        const char *code;
        const char *meaning;
    };
    // '124' goes 1, 2, then past 3 to its sibling 4, which has a child but no end mark: found but
    // short. '1234' fails because nothing can follow the end mark at 3. An empty number gives the
    // same answer as a missing file, although the file is there. The number 1.245e3 is found since
    // its text is "1245".
    const Case cases[] = {
        {"'123'", "1", "found"},
        {"'1245'", "1", "found"},
        {"'12'", "-1", "found but short"},
        {"'124'", "-1", "found but short"},
        {"'1'", "-1", "found but short"},
        {"'1234'", "0", "not found"},
        {"'12456'", "0", "not found"},
        {"'13'", "0", "not found"},
        {"'2'", "0", "not found"},
        {"' 123'", "0", "not found"},   // no normalisation
        {"'0123'", "0", "not found"},
        {"''", "-2", "file not found"},
        // Script numbers are searched as the interpreter's text of them.
        {"123", "1", "found"},
        {"1245", "1", "found"},
        {"12.3", "0", "not found"},
        {"1.245e3", "1", "found"},
    };
    testing::ModuleState lua({luaopen_bwlist});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        std::vector<std::string> got =
            lua.run("return blwl.isInNumberList('" + list + "', " + c.number + ")");
        EXPECT_EQ(got, (std::vector<std::string>{c.code, c.meaning}));
    }
}

TEST_F(NumberList, MissingFileAndWrongArguments) {
    std::string list = "'" + write("two.bin", twoNumbers()) + "'";
    testing::ModuleState lua({luaopen_bwlist});
    EXPECT_EQ(lua.run("return blwl.isInNumberList('" + dir_ + "/none.bin', '123')"),
              (std::vector<std::string>{"-2", "file not found"}));
    // Unusable arguments give no results at all, neither a code nor a Lua error. select('#', ...)
    // tells that apart from a returned nil.
    const std::string noValues[] = {"(" + list + ")", "()", "({}, '123')", "(" + list + ", nil)",
                                    "(" + list + ", {123})"};
    for (const std::string &arguments : noValues) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(lua.one("return select('#', blwl.isInNumberList" + arguments + ")"), "0");
    }
}

TEST_F(NumberList, DamagedFilesEndTheSearch) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string number;
        int result;
    };
    // Cut to 40 bytes, the file holds four whole records and 4 bytes of the fifth, so 1245 is lost
    // at its last digit. In the sibling loop the records at 0 and 9 point to each other. In the
    // child loop '1' is its own child: following it through all 1000 digits would end on an
    // unmarked record, found but short, so "not found" shows that the search gives up earlier.
    const Case cases[] = {
        {"one character", record('7', -2, -1), "7", BLWL_FOUND},
        {"one character, longer number", record('7', -2, -1), "77", BLWL_NOT_FOUND},
        {"shorter than a record", twoNumbers().substr(0, 5), "1", BLWL_NOT_FOUND},
        {"cut inside the second level", twoNumbers().substr(0, 40), "1245", BLWL_NOT_FOUND},
        {"child past the end", record('1', 900, -1), "12", BLWL_NOT_FOUND},
        {"sibling loop", record('1', -2, 9) + record('2', -2, 0), "3", BLWL_NOT_FOUND},
        {"child loop", record('1', 0, -1), std::string(1000, '1'), BLWL_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startFind(write("damaged.bin", c.bytes).c_str(), c.number.c_str()), c.result);
    }
}

TEST_F(NumberList, ToolBuildsTheTrieFromATextFile) {
    std::string text = write("two.txt", "123\n1245\n");
    std::string list = dir_ + "/two.bin";
    EXPECT_EQ(startCreate(text.c_str(), list.c_str()), 0);
    // The tool must produce the same bytes as the list written by hand, the order of the records
    // included.
    EXPECT_EQ(read(list), twoNumbers());

    // Comments, line ends, characters that do not count, and numbers that an earlier
    // line already covers.
    text = write("mixed.txt", "; blocked numbers\r\n"
                              "123\r\n"
                              "1245\n"
                              "12\n"            // a beginning of listed numbers: unchanged
                              "1234567\n"       // 123 ends earlier: ignored
                              "+49 (30) 555\n"
                              "\n"
                              "none here\n"
                              "#31\n"
                              "124\r\n");
    // "+49 (30) 555" loses its blanks and brackets and becomes +4930555, while '#' is kept. The
    // empty line and "none here" leave no characters and add nothing.
    list = dir_ + "/mixed.bin";
    EXPECT_EQ(startCreate(text.c_str(), list.c_str()), 0);
    EXPECT_EQ(read(list).size() % BLWL_RECORD_SIZE, 0u);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startDumpNumbers(list.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "123\n1245\n+4930555\n#31\n");
    // "12" has a line of its own, but the longer numbers came first and the line sets no end mark,
    // so the search still calls it short.
    EXPECT_EQ(startFind(list.c_str(), "12"), BLWL_FOUND_SHORT);
    EXPECT_EQ(startFind(list.c_str(), "1234567"), BLWL_NOT_FOUND);
    EXPECT_EQ(startFind(list.c_str(), "+4930555"), BLWL_FOUND);
    EXPECT_EQ(startFind(list.c_str(), "#31"), BLWL_FOUND);

    // A text file that cannot be found still gives 0. The failure code in the next line comes from
    // the list side, where a directory stands in place of the file to write.
    EXPECT_EQ(startCreate((dir_ + "/none.txt").c_str(), list.c_str()), 0);
    EXPECT_EQ(startCreate(text.c_str(), dir_.c_str()), BLWL_APPEND_FAILED);
}

TEST_F(NumberList, ToolPrintsTheTrieAndAnswersSearches) {
    std::string list = write("two.bin", twoNumbers());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startDump(list.c_str()), 0);
    // The tabs show the depth, and '*' or a blank after the character shows whether a number ends
    // there. '4' has as many tabs as '3' because it is its sibling, not its child.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1 \n\t2 \n\t\t3*\n\t\t4 \n\t\t\t5*\n");

    std::string program = "blwl";
    std::string find = "f";
    std::string number = "124";
    // blwlmain takes its arguments as main does: writable texts, a null pointer at the end, and a
    // count that leaves the null out.
    char *argv[] = {program.data(), find.data(), list.data(), number.data(), nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(blwlmain(4, argv), BLWL_FOUND_SHORT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rc=-1\n");

    ::testing::internal::CaptureStdout();
    printHelp("blwl");
    std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(help.substr(0, 14), "blwl cmd pars\n");
    EXPECT_NE(help.find("\t blwl f listfile number\tfind number in searchable list\n"), std::string::npos);

    // These calls end the process, so EXPECT_EXIT runs them in a child process and checks its exit
    // status. A count of 3 hides the number that is still in argv.
    EXPECT_EXIT(blwlmain(3, argv), ::testing::ExitedWithCode(255), "");   // "f" needs a number
    std::string unknown = "x";
    // The count is 4 again, so the unknown command alone causes the exit.
    argv[1] = unknown.data();
    EXPECT_EXIT(blwlmain(4, argv), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace dorvel
