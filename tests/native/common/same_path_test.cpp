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

// Links whose targets do not exist yet lead where the link says, not to
// themselves: an output named through one must meet the same output named
// directly.
TEST_F(SamePathTest, LinksToTargetsNotThereYet) {
    fs::create_directories(root_ / "sub" / "deep");
    fs::create_symlink("new.bin", root_ / "dangling.bin");
    fs::create_symlink("chain2", root_ / "chain1");
    fs::create_symlink("sub/chained.bin", root_ / "chain2");
    fs::create_symlink(root_ / "abs.bin", root_ / "absolute");
    fs::create_directory_symlink("sub/deep", root_ / "deeplink");
    fs::create_symlink("../inner.bin", root_ / "sub" / "deep" / "rel");
    fs::create_symlink("nodir/x.bin", root_ / "into_missing_dir");
    fs::create_symlink("sub/none/deeper", root_ / "dangling_dir");
    fs::create_symlink("to_a", root_ / "to_b");
    fs::create_symlink("to_b", root_ / "to_a");
    fs::create_symlink("out/file.bin", root_ / "existing_link");
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"dangling.bin", "new.bin", true},
        {"dangling.bin/", at("new.bin"), true},
        {"dangling.bin", "dangling.bin", true},
        {"chain1", "sub/chained.bin", true},
        {"chain1", "chain2", true},
        {"absolute", "abs.bin", true},
        {at("absolute"), "./abs.bin", true},
        // the relative target is taken from the folder the link lies in,
        // sub/deep, however that folder is spelled
        {"deeplink/rel", "sub/inner.bin", true},
        {"deeplink/rel", "inner.bin", false},
        {"sub/deep/rel", "deeplink/rel", true},
        {"into_missing_dir", "nodir/x.bin", true},
        {"into_missing_dir", "nodir/y.bin", false},
        // ".." after a link is the parent of its target, not of the link
        {"deeplink/../made.bin", "sub/made.bin", true},
        {"deeplink/../made.bin", "made.bin", false},
        {"dangling_dir/../x.bin", "sub/none/x.bin", true},
        {"dangling_dir/x.bin", "sub/none/deeper/x.bin", true},
        // ".." after a missing part drops it, and the path may then name an
        // existing file: made by a tool that creates the missing folders,
        // nodir/.. is the folder nodir lies in
        {"nodir/../out/file.bin", "out/file.bin", true},
        {"nodir/../link/new.bin", "out/new.bin", true},
        // a loop of links is a path of its own, under its own name
        {"to_a", "to_a", true},
        {"to_a", at("to_a"), true},
        {"to_a", "to_b", false},
        {"to_a", "other", false},
        {"to_a/x.bin", "to_b/x.bin", false},
        // targets that exist keep their identity
        {"existing_link", "hard.bin", true},
        {"existing_link", "out/new.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(splat::same_target(c.a, c.b), c.same);
        EXPECT_EQ(splat::same_target(c.b, c.a), c.same);  // either way round
    }
}

}  // namespace
