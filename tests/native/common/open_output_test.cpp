// Outputs opened in two steps (common/io.hpp): whether the open made the
// file, an existing file's bytes kept until it is emptied, and the removal of
// a file that the open made, which touches nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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
    remove_created_output(output);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OpenOutput, AnExistingFileKeepsItsBytesUntilItIsEmptied) {
    TempDir dir;
    const std::string path = dir.file("old.ply", "keep me");
    OpenedOutput output = open_output(path);
    EXPECT_FALSE(output.created);
    remove_created_output(output);  // not made by this open: stays
    EXPECT_EQ(content_of(path), "keep me");
    splat::truncate_output(output);
    EXPECT_EQ(content_of(path), "");
    remove_created_output(output);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenOutput, RemovalLeavesWhatIsNoLongerTheOpenedEmptyFile) {
    TempDir dir;
    // Written to after the open: no longer empty.
    const std::string written = dir.path("written.ply");
    OpenedOutput a = open_output(written);
    ASSERT_EQ(::write(a.file.fd(), "x", 1), 1);
    remove_created_output(a);
    EXPECT_EQ(content_of(written), "x");
    // Replaced by another file at the same path after the open.
    const std::string replaced = dir.path("replaced.ply");
    OpenedOutput b = open_output(replaced);
    std::filesystem::remove(replaced);
    dir.file("replaced.ply", "");
    remove_created_output(b);
    EXPECT_TRUE(std::filesystem::exists(replaced));
}

// Links made before the open, (name, text): "{dir}" in a text stands for the
// temporary directory. Each chain starts at link.ply and ends in target.ply,
// which is missing.
struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class OpenOutputThroughLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(OpenOutputThroughLinks, TheMissingTargetIsCreatedAndRemovedAgain) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("sub"));
    for (const auto& [name, text] : GetParam().links) {
        std::string target = text;
        if (target.starts_with("{dir}")) target.replace(0, 5, dir.root().string());
        std::filesystem::create_symlink(target, dir.path(name));
    }
    const std::string target = dir.path("target.ply");
    OpenedOutput output = open_output(dir.path("link.ply"));
    EXPECT_TRUE(output.created);
    EXPECT_TRUE(std::filesystem::equivalent(output.created_path, target));
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    remove_created_output(output);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    for (const auto& link : GetParam().links)  // the links themselves stay
        EXPECT_TRUE(std::filesystem::is_symlink(dir.path(link.first))) << link.first;
}

INSTANTIATE_TEST_SUITE_P(
    Chains, OpenOutputThroughLinks,
    testing::Values(LinkCase{"relative", {{"link.ply", "target.ply"}}},
                    LinkCase{"absolute", {{"link.ply", "{dir}/target.ply"}}},
                    // the second text is read from sub, where its link lies
                    LinkCase{"chain",
                             {{"link.ply", "sub/next.ply"}, {"sub/next.ply", "../target.ply"}}}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(OpenOutput, AnExistingTargetThroughALinkIsNotCreatedNorRemoved) {
    TempDir dir;
    const std::string target = dir.file("target.ply", "");  // empty, as a made one would be
    const std::string link = dir.path("link.ply");
    std::filesystem::create_symlink("target.ply", link);
    OpenedOutput output = open_output(link);
    EXPECT_FALSE(output.created);
    remove_created_output(output);
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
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
