/*
 * Checks the ortho-cell helpers one by one. Write errors are described with the name of the
 * matching Python exception, and write_ply_file returns its error instead of throwing. The header
 * reader gives the byte size, the trimmed lines, the vertex size and the property offsets, and
 * file_name_of gives the last path component. Output specs are grouped by the file their paths
 * resolve to. Vertices are assigned to inclusive rectangles on the thread pool, and each cell's
 * list must come out in file order.
 */
#include "ortho_cells/ortho_cells.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.hpp"
#include "common/parallel.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using splat::BufReader;
using splat::File;
using splat::IoError;
using splat::IoKind;
namespace oc = splat::ortho_cells;

using splat::testing::TempDir;

// The failure line must name the exception that the same error raises when
// the writer is called from Python; these kinds cannot be produced there.
TEST(DescribeWriteError, NamesTheExceptionOfEveryKind) {
    // Each errno maps to a named exception class. ENOSPC, EINVAL and EROFS have no subclass of
    // their own and fall back to OSError. The description is always the name, ": " and the error's
    // display text.
    const struct {
        int os_errno;
        const char* name;
    } cases[] = {
        {ENOENT, "FileNotFoundError"},
        {EACCES, "PermissionError"},
        {EPERM, "PermissionError"},
        {ECONNREFUSED, "ConnectionRefusedError"},
        {ECONNRESET, "ConnectionResetError"},
        {ECONNABORTED, "ConnectionAbortedError"},
        {EPIPE, "BrokenPipeError"},
        {EEXIST, "FileExistsError"},
        {EAGAIN, "BlockingIOError"},
        {ENOTDIR, "NotADirectoryError"},
        {EISDIR, "IsADirectoryError"},
        {ETIMEDOUT, "TimeoutError"},
        {EINTR, "InterruptedError"},
        {ENOSPC, "OSError"},
        {EINVAL, "OSError"},
        {EROFS, "OSError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IoError error = IoError::from_errno(c.os_errno);
        EXPECT_EQ(oc::describe_write_error(error), std::string(c.name) + ": " + error.display());
    }
    // Errors that carry no errno are also described as OSError.
    EXPECT_EQ(oc::describe_write_error(IoError::whole_write_zero()),
              "OSError: failed to write whole buffer");
    EXPECT_EQ(oc::describe_write_error(IoError::nul_in_path()),
              "OSError: file name contained an unexpected NUL byte");
}

TEST(WritePlyFile, FullDiskIsReturnedNotThrown) {
    const std::vector<std::string> lines = {"ply", "element vertex 3", "end_header"};
    const std::byte records[4] = {};
    // /dev/full accepts the open but fails every write with ENOSPC, so the failing path is reached
    // without filling a disk.
    const auto error = oc::write_ply_file(lines, "/dev/full", records, 1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->os_errno(), ENOSPC);
    EXPECT_EQ(oc::describe_write_error(*error), "OSError: " + error->display());
}

TEST(ReadHeader, SizeCountsRawBytesWhileLinesAreTrimmed) {
    TempDir dir;
    const std::string header =
        "ply\r\n \tformat binary_little_endian 1.0  \r\nelement vertex 2\r\nproperty float y\r\n"
        "property half w\r\nproperty float x\r\nend_header\r\n";
    const std::string path = dir.file("a.ply", header + "RECORDS");
    BufReader reader(File::open_read(path));
    const oc::HeaderInfo info = oc::read_header(reader);
    // The size counts the raw bytes, with CRs and the leading and trailing blanks, while the lines
    // themselves are trimmed.
    EXPECT_EQ(info.header_size, header.size());
    EXPECT_EQ(info.header_lines,
              (std::vector<std::string>{"ply", "format binary_little_endian 1.0",
                                        "element vertex 2", "property float y", "property half w",
                                        "property float x", "end_header"}));
    EXPECT_EQ(info.vertex_count, 2u);
    // The expected values count four bytes each for y and x and none for the half property. That
    // puts y at 0 and x at 4, giving 8. There is no z property here, and the z offset reads 0.
    EXPECT_EQ(info.vertex_size, 8u);
    EXPECT_EQ(info.x_offset, 4u);
    EXPECT_EQ(info.y_offset, 0u);
    EXPECT_EQ(info.z_offset, 0u);
}

TEST(FileNameOf, LastComponent) {
    EXPECT_EQ(oc::file_name_of("data/scene.ply"), "scene.ply");
    EXPECT_EQ(oc::file_name_of("/abs/dir/scene.ply"), "scene.ply");
    EXPECT_EQ(oc::file_name_of("scene.ply"), "scene.ply");
}

// Only the path differs between these specs, since the bounds are the same for all of them.
oc::CellSpec cell_at(std::string path) { return {0, 1, 0, 1, std::move(path)}; }

// A spelling with ".", a path through a directory symlink, and a "link/.." path all resolve to
// d/new.ply. They share a group even though that file does not exist yet. The hard link is grouped
// with its target. Groups come in order of their first index, with indices ascending inside each.
TEST(GroupByOutputPath, SpellingsAndLinksOfOneFileShareAGroup) {
    TempDir dir;
    fs::create_directory(dir.path("d"));
    fs::create_directory_symlink(dir.path("d"), dir.path("link"));
    dir.file("d/existing.ply", "x");
    fs::create_hard_link(dir.path("d/existing.ply"), dir.path("hard.ply"));
    const std::vector<oc::CellSpec> specs = {
        cell_at(dir.path("d/new.ply")),          // 0
        cell_at(dir.path("other.ply")),          // 1
        cell_at(dir.path("d/./new.ply")),        // 2
        cell_at(dir.path("link/new.ply")),       // 3
        cell_at(dir.path("d/existing.ply")),     // 4
        cell_at(dir.path("hard.ply")),           // 5
        cell_at(dir.path("link/../d/new.ply")),  // 6
    };
    const auto groups = oc::group_by_output_path(specs);
    EXPECT_EQ(groups, (std::vector<std::vector<std::size_t>>{{0, 2, 3, 6}, {1}, {4, 5}}));
}

// Enough vertices to be spread over many runs on the pool, a count that is a
// multiple of no run length: the joined lists must still be in file order.
TEST(AssignToCells, ListsAreAscendingAcrossRuns) {
    // The count is 100000·(4w+1)+12345 for w workers. With 8 workers, for example, that is
    // 3,312,345, so the work splits into many runs with a ragged last one.
    const std::uint64_t count = 100000 * (4 * splat::parallel::worker_count() + 1) + 12345;
    oc::OrthoCells cells;
    cells.vertex_size = 8;
    cells.x_offset = 0;
    cells.y_offset = 4;
    cells.vertex_count = count;
    // Each vertex is 8 bytes: x as a little-endian float at 0 and y at 4, matching the offsets set
    // above.
    cells.vertex_data = oc::ByteBlock(count * 8);
    for (std::uint64_t i = 0; i < count; ++i) {
        // x = i % 10 and y = i % 7, so the pattern of hits repeats every 70 vertices.
        splat::store_le<float>(cells.vertex_data.data() + i * 8, static_cast<float>(i % 10));
        splat::store_le<float>(cells.vertex_data.data() + i * 8 + 4, static_cast<float>(i % 7));
    }
    // Cell "b" is a zero-height strip that catches only y exactly 2. Cell "c" lies beyond every x
    // from 0 to 9, so its list is empty. This checks that both bounds are inclusive and that empty
    // cells are handled.
    const std::vector<oc::CellSpec> specs = {{0, 4, 0, 6, "a"},
                                             {3, 9, 2, 2, "b"},
                                             {20, 30, 0, 6, "c"}};
    const auto lists = oc::assign_to_cells(cells, specs);
    ASSERT_EQ(lists.size(), specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j) {
        std::vector<std::uint64_t> expected;
        // A plain scan in ascending i gives the expected contents and order of each list.
        for (std::uint64_t i = 0; i < count; ++i) {
            const double x = static_cast<double>(i % 10), y = static_cast<double>(i % 7);
            if (specs[j].x_min <= x && x <= specs[j].x_max && specs[j].y_min <= y &&
                y <= specs[j].y_max)
                expected.push_back(i);
        }
        EXPECT_EQ(lists[j], expected) << "cell " << j;
    }
}

}  // namespace
