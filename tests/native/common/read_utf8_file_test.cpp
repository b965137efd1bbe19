/*
 * Checks splat::read_utf8_file against files written into a fresh temporary folder for each test.
 * Contents must come back byte for byte, a /proc file that reports a size of 0 must still be read,
 * and each failing path must raise splat::IoError with an exact display() text. SetUp creates the
 * folder and TearDown removes it, so write() is only usable between them.
 */
#include "common/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class ReadUtf8FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "read_utf8_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, hence tmpl.data(). A null return stops SetUp
        // before root_ is set.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string write(const char* name, const std::string& bytes) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the file is complete before its path is returned.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        return (root_ / name).string();
    }

    fs::path root_;
};

TEST_F(ReadUtf8FileTest, EveryByteKept) {
    // A byte-order mark, a NUL, a carriage return and text longer than the
    // first guess of the buffer all stay as they are.
    std::string bytes = std::string("\xEF\xBB\xBF{\r\n\0caf\xC3\xA9}", 13);
    bytes += std::string(100000, 'x');
    EXPECT_EQ(splat::read_utf8_file(write("a.json", bytes)), bytes);
    // An empty file yields an empty string, not an error.
    EXPECT_EQ(splat::read_utf8_file(write("empty.json", "")), "");
}

TEST_F(ReadUtf8FileTest, FilesThatReportNoSize) {
    // /proc files report a size of 0 and still have content.
    std::string status = splat::read_utf8_file("/proc/self/status");
    EXPECT_NE(status.find("Name:"), std::string::npos);
}

TEST_F(ReadUtf8FileTest, Errors) {
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {write("latin1.json", "caf\xE9"), "stream did not contain valid UTF-8"},
        {write("cut.json", "caf\xC3"), "stream did not contain valid UTF-8"},
        {(root_ / "missing.json").string(), "No such file or directory (os error 2)"},
        {root_.string(), "Is a directory (os error 21)"},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    // Every path must throw IoError. A read that succeeds is recorded with ADD_FAILURE, and the
    // loop goes on to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            splat::read_utf8_file(c.path);
            ADD_FAILURE() << "no error";
        } catch (const splat::IoError& error) {
            EXPECT_EQ(error.display(), c.text);
        }
    }
}

}  // namespace
