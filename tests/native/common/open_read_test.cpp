/*
 * Tests for splat::File::open_read, each run in a fresh temporary directory that SetUp creates and
 * TearDown removes, with at() naming paths inside it. Regular files open whether reached directly,
 * through a symlink, or as a /proc/self/fd path to a memfd, and their descriptor is left blocking.
 * A directory opens, but reading it throws the system's error. FIFOs and character devices are
 * refused with an InvalidInput IoError that names the file type. A socket or a failed open keeps
 * the system's own error text, which refusal() returns.
 */
#include "common/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class OpenReadTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer
        // ending in those six characters.
        std::string tmpl = (fs::temp_directory_path() / "open_read_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    // remove_all also deletes the links, FIFO and socket that the tests leave behind.
    void TearDown() override { fs::remove_all(root_); }
    std::string at(const char* name) const { return (root_ / name).string(); }

    // The text of the IoError that opening path throws, or "" when it opens.
    static std::string refusal(const std::string& path, splat::IoKind* kind = nullptr) {
        try {
            // Only the throw matters here; the returned File is a temporary and is destroyed at
            // once.
            splat::File::open_read(path);
        } catch (const splat::IoError& e) {
            if (kind) *kind = e.kind();
            return e.display();
        }
        return "";
    }

    fs::path root_;
};

std::string read_all(splat::File& file) {
    std::string out;
    char buffer[64];
    // read_some returns 0 only at end of file, so for example the 15-byte header arrives in one
    // read, followed by a 0.
    for (;;) {
        size_t n = file.read_some(std::as_writable_bytes(std::span<char>(buffer)));
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

TEST_F(OpenReadTest, RegularFilesAndLinksToThemOpen) {
    std::ofstream(at("a.ply"), std::ios::binary) << "ply\nend_header\n";
    fs::create_symlink(at("a.ply"), at("link.ply"));
    for (const char* name : {"a.ply", "link.ply"}) {
        SCOPED_TRACE(name);
        splat::File file = splat::File::open_read(at(name));
        EXPECT_EQ(read_all(file), "ply\nend_header\n");
    }
    // An anonymous in-memory file is a regular file too.
    const int memfd = ::memfd_create("input", 0);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(::write(memfd, "xyz", 3), 3);
    // Opening through /proc makes a new open of the memfd at offset 0, so "xyz" is read even
    // though the write left the memfd's own offset at 3.
    splat::File file = splat::File::open_read("/proc/self/fd/" + std::to_string(memfd));
    EXPECT_EQ(read_all(file), "xyz");
    ::close(memfd);
}

TEST_F(OpenReadTest, ReadsOfAnOpenedRegularFileBlock) {
    // The non-blocking open is undone for a file that passes.
    std::ofstream(at("a.bin")) << "x";
    splat::File file = splat::File::open_read(at("a.bin"));
    EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(OpenReadTest, ADirectoryOpensAndItsReadFailsAsTheSystemSays) {
    splat::File file = splat::File::open_read(root_.string());
    std::byte b[1];
    try {
        file.read_some(b);
        FAIL() << "a directory was read";
    } catch (const splat::IoError& e) {
        EXPECT_EQ(e.display(), "Is a directory (os error 21)");
    }
}

TEST_F(OpenReadTest, InputsWithoutASizeAreRefused) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // A unix socket bound in the directory.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = at("sock");
    // Strictly less, so sun_path keeps the terminating zero that addr{} put there.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string path;
        std::string what;
    };
    const Case cases[] = {
        {"/dev/zero", "character device"},     // would give one endless line
        {"/dev/urandom", "character device"},  // would give endless records
        {"/dev/null", "character device"},
        {at("fifo"), "named pipe"},  // no writer: the open must not wait for one
        {sock_path, "socket"},       // opening a socket fails in the system
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A device missing in this environment is skipped rather than failed.
        if (!fs::exists(c.path)) continue;
        splat::IoKind kind{};
        const std::string text = refusal(c.path, &kind);
        // The system's open fails before any type check can run, so only its text is compared, not
        // the kind.
        if (c.what == "socket") {
            EXPECT_EQ(text, "No such device or address (os error 6)");
            continue;
        }
        EXPECT_EQ(text, c.path + " is a " + c.what + ", not a regular file");
        EXPECT_EQ(kind, splat::IoKind::InvalidInput);
    }
    ::close(sock);
}

TEST_F(OpenReadTest, OpenFailuresKeepTheSystemsText) {
    EXPECT_EQ(refusal(at("missing")), "No such file or directory (os error 2)");
    // The explicit length keeps the NUL inside the path instead of ending the string there.
    EXPECT_EQ(refusal(std::string("a\0b", 3)), "file name contained an unexpected NUL byte");
}

}  // namespace
