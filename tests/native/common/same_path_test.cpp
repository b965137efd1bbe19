#include "common/same_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class SamePathTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "same_path_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "out");
        std::ofstream(root_ / "out" / "file.bin") << "x";
        fs::create_directory_symlink(root_ / "out", root_ / "link");
        fs::create_hard_link(root_ / "out" / "file.bin", root_ / "hard.bin");
        previous_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    std::string at(const char* name) const { return (root_ / name).string(); }

    fs::path root_;
    fs::path previous_;
};

TEST_F(SamePathTest, SpellingsOfOneTarget) {
    struct Case {
        std::string a, b;
    } cases[] = {
        {"out", at("out")},
        {"out", "out/"},
        {"out", "./out//"},
        {"out", "sub/../out"},
        {"out", "link"},
        {"out/file.bin", "link/file.bin"},
        {"out/file.bin", "hard.bin"},
        {"out/new.bin", "sub/../link/new.bin"},  // not there yet: resolved by path
        {"missing/a/../b", "missing/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_TRUE(splat::same_target(c.a, c.b));
    }
}

TEST_F(SamePathTest, DifferentTargets) {
    EXPECT_FALSE(splat::same_target("out", "sub"));
    EXPECT_FALSE(splat::same_target("out/file.bin", "out/other.bin"));
    EXPECT_FALSE(splat::same_target("missing/a", "missing/b"));
    EXPECT_FALSE(splat::same_target(std::string("a\0b", 3), "a"));
}

}  // namespace
