// Outputs opened in two steps (common/io.hpp): whether the open made the
// file, an existing file's bytes kept until it is emptied, and the removal of
// a file that the open made, which touches nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/io.hpp"
#include "common/same_path.hpp"
#include "temp_dir.hpp"

namespace {

using splat::open_output;
using splat::OpenedOutput;
using splat::remove_created_output;
using splat::testing::TempDir;

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OpenOutput, ANewFileIsCreatedAndRemovedAgain) {
    TempDir dir;
    const std::string path = dir.path("new.ply");
    OpenedOutput output = open_output(path);
    EXPECT_TRUE(output.created);
    EXPECT_TRUE(std::filesystem::exists(path));
    remove_created_output(path, output);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OpenOutput, AnExistingFileKeepsItsBytesUntilItIsEmptied) {
    TempDir dir;
    const std::string path = dir.file("old.ply", "keep me");
    OpenedOutput output = open_output(path);
    EXPECT_FALSE(output.created);
    remove_created_output(path, output);  // not made by this open: stays
    EXPECT_EQ(content_of(path), "keep me");
    splat::truncate_output(output);
    EXPECT_EQ(content_of(path), "");
    remove_created_output(path, output);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenOutput, RemovalLeavesWhatIsNoLongerTheOpenedEmptyFile) {
    TempDir dir;
    // Written to after the open: no longer empty.
    const std::string written = dir.path("written.ply");
    OpenedOutput a = open_output(written);
    ASSERT_EQ(::write(a.file.fd(), "x", 1), 1);
    remove_created_output(written, a);
    EXPECT_EQ(content_of(written), "x");
    // Replaced by another file at the same path after the open.
    const std::string replaced = dir.path("replaced.ply");
    OpenedOutput b = open_output(replaced);
    std::filesystem::remove(replaced);
    dir.file("replaced.ply", "");
    remove_created_output(replaced, b);
    EXPECT_TRUE(std::filesystem::exists(replaced));
}

TEST(OpenOutput, ALinkToAMissingTargetMakesTheTargetButIsNotCountedAsCreated) {
    TempDir dir;
    const std::string link = dir.path("link.ply");
    std::filesystem::create_symlink("target.ply", link);
    OpenedOutput output = open_output(link);
    EXPECT_FALSE(output.created);
    EXPECT_TRUE(std::filesystem::exists(dir.path("target.ply")));
    remove_created_output(link, output);
    EXPECT_TRUE(std::filesystem::exists(dir.path("target.ply")));
}

TEST(OpenOutput, FailuresAreTheErrorsOfCreate) {
    TempDir dir;
    const std::string cases[] = {dir.path("missing/out.ply"), dir.root().string(),
                                 std::string("a\0b", 3)};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        std::string expected, got;
        try {
            splat::File::create(path);
        } catch (const splat::IoError& e) {
            expected = e.display();
        }
        try {
            open_output(path);
        } catch (const splat::IoError& e) {
            got = e.display();
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
}

TEST(SameOpenFile, TellsOneFileFromTwo) {
    TempDir dir;
    const std::string a = dir.file("a.ply", ""), b = dir.file("b.ply", "");
    std::filesystem::create_hard_link(a, dir.path("hard.ply"));
    OpenedOutput first = open_output(a), other = open_output(b),
                 again = open_output(dir.path("hard.ply"));
    EXPECT_TRUE(splat::same_open_file(first.file.fd(), again.file.fd()));
    EXPECT_FALSE(splat::same_open_file(first.file.fd(), other.file.fd()));
    EXPECT_FALSE(splat::same_open_file(first.file.fd(), -1));
}

}  // namespace
