// Outputs opened in two steps (common/io.hpp): whether the open made the
// file, an existing file's bytes kept until it is emptied, and the removal of
// a file that the open made, which touches nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The kernel makes the target, as for a plain open with O_CREAT; the open
// cannot tell that file from one that came there meanwhile, so it is not
// counted as made and a removal leaves it.
TEST_P(OpenOutputThroughLinks, TheMissingTargetIsMadeByTheKernelAndLeft) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("sub"));
    for (const auto& [name, text] : GetParam().links) {
        std::string target = text;
        if (target.starts_with("{dir}")) target.replace(0, 5, dir.root().string());
        std::filesystem::create_symlink(target, dir.path(name));
    }
    const std::string target = dir.path("target.ply");
    OpenedOutput output = open_output(dir.path("link.ply"));
    EXPECT_FALSE(output.created);
    struct stat made, opened;
    ASSERT_EQ(::stat(target.c_str(), &made), 0);
    ASSERT_EQ(::fstat(output.file.fd(), &opened), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_ino, opened.st_ino);
    remove_created_output(output);
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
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

// Another user's entry in a sticky world-writable folder (as the shared
// temporary folder is), planted between the two opens at the place that the
// caller's own link leads to: the second open is the kernel's to judge, and
// with its protection of such entries on, it is refused as a plain open is,
// and nothing is made or written.
struct Planted {
    const char* name;
    const char* protection;  // the sysctl under /proc/sys/fs that refuses it
    void (*plant)(const std::string& at, const std::string& target);
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.name; }

constexpr uid_t other_user = 54321;

bool protection_on(const std::string& name) {
    std::ifstream in("/proc/sys/fs/" + name);
    int value = 0;
    return static_cast<bool>(in >> value) && value >= 1;
}

// A planted FIFO gets a reader, so that an open that got through would not
// block.
int fifo_reader = -1;
std::string planted_at;      // where the seam plants
std::string planted_target;  // what a planted link names
const Planted* planting = nullptr;

void plant_between_opens(const std::string&) { planting->plant(planted_at, planted_target); }

class OpenOutputBetweenItsOpens : public testing::TestWithParam<Planted> {};

TEST_P(OpenOutputBetweenItsOpens, AnotherUsersEntryInAStickyFolderIsRefusedAsAPlainOpenIs) {
    const Planted& planted = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the planted entry another owner";
    if (!protection_on(planted.protection))
        GTEST_SKIP() << "fs." << planted.protection << " is off on this machine";
    TempDir dir;
    const std::string sticky = dir.path("sticky");
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string link = dir.path("out.ply");  // the caller's own link into the folder
    planted_at = sticky + "/x";
    planted_target = dir.path("target.ply");
    std::filesystem::create_symlink(planted_at, link);

    // The plain open, with the entry there before it.
    planted.plant(planted_at, planted_target);
    const int plain = ::open(link.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
    const int plain_errno = errno;
    if (plain >= 0) ::close(plain);
    ASSERT_LT(plain, 0) << "the kernel let a plain open through";
    const std::string refusal = splat::os_error_text(plain_errno);
    ASSERT_EQ(std::filesystem::remove(planted_at), true);

    planting = &planted;
    splat::test_seams::between_output_opens = &plant_between_opens;
    std::string got = "<no failure>";
    try {
        open_output(link);
    } catch (const splat::IoError& e) {
        got = e.display();
    }
    splat::test_seams::between_output_opens = nullptr;
    EXPECT_EQ(got, refusal);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted_target)));
    struct stat st;
    ASSERT_EQ(::lstat(planted_at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_user);
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(content_of(planted_at), "another user's bytes");
    }
    if (S_ISFIFO(st.st_mode)) {
        char byte;
        EXPECT_LE(::read(fifo_reader, &byte, 1), 0) << "the FIFO received bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OpenOutputBetweenItsOpens,
    testing::Values(Planted{"link", "protected_symlinks",
                            [](const std::string& at, const std::string& target) {
                                std::filesystem::create_symlink(target, at);
                                ASSERT_EQ(::lchown(at.c_str(), other_user, other_user), 0);
                            }},
                    Planted{"file", "protected_regular",
                            [](const std::string& at, const std::string&) {
                                std::ofstream(at, std::ios::binary) << "another user's bytes";
                                ASSERT_EQ(::chown(at.c_str(), other_user, other_user), 0);
                                ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
                            }},
                    Planted{"fifo", "protected_fifos",
                            [](const std::string& at, const std::string&) {
                                ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
                                ASSERT_EQ(::chown(at.c_str(), other_user, other_user), 0);
                                ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
                                if (fifo_reader >= 0) ::close(fifo_reader);
                                fifo_reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
                            }}),
    [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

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
