/*
 * Checks the PLY header scanner and the file merger, with files built in a temporary directory.
 * read_ply_header reads lines up to and including the end_header line. It returns the vertex
 * count, the header's byte size and its raw text, and leaves the reader just past the header.
 * merge_ply_files joins inputs into one output under a header with the summed count and prints
 * per-file counts to stdout. The tests also pin down how failures surface: bad counts and missing
 * files throw Error of type OSError, while bad UTF-8 throws IoError.
 */
#include "merge/merge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using splat::BufReader;
using splat::Error;
using splat::ErrorType;
using splat::File;
using splat::IoError;
using splat::merge::merge_ply_files;
using splat::merge::read_ply_header;

using splat::testing::TempDir;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// size is the number of bytes up to and including the end_header line's newline. When error is
// set, the case must throw with that text, and count and size are not checked.
struct HeaderCase {
    const char* name;
    std::string content;
    std::uint64_t count;
    std::uint64_t size;                // bytes of the header
    std::optional<std::string> error;  // Error(OSError) text
};

TEST(ReadPlyHeader, Cases) {
    const std::string tail = "end_header\n";
    // A line counts only if its first 14 bytes, after trimming, are "element vertex". The count is
    // then taken from the line's third blank-separated word. For "plain", "ply\n" (4) + "element
    // vertex 3\n" (17) + "end_header\n" (11) gives 32. Without end_header the whole file is
    // consumed: 4 + 17 + 3 = 24. A leading plus sign and zeros are accepted, but a minus sign, a
    // lone sign or a value beyond 64 bits fails.
    const HeaderCase cases[] = {
        {"plain", "ply\nelement vertex 3\nend_header\nDATA", 3, 32, {}},
        {"crlf and blanks", "ply\r\n  element vertex 4  \r\n\tend_header \r\nDATA", 4, 41, {}},
        {"no count word", "element vertex\n" + tail, 0, 26, {}},
        {"no blank after prefix", "element vertex_x 5\n" + tail, 5, 30, {}},
        {"two blanks", "element vertex  7\n" + tail, 7, 29, {}},
        {"plus sign and zeros", "element vertex +012\n" + tail, 12, 31, {}},
        {"later line wins", "element vertex 2\nelement vertex 9\n" + tail, 9, 45, {}},
        {"fourth word ignored", "element vertex 6 extra\n" + tail, 6, 34, {}},
        {"too short for prefix", "element verte 5\n" + tail, 0, 27, {}},
        // U+00A0 and U+3000 are white space; they trim and separate words.
        {"unicode spaces",
         "\xC2\xA0"
         "element vertex\xE3\x80\x80"
         "8\xC2\xA0\n" +
             tail,
         8,
         34,
         {}},
        // Only the first 14 bytes are compared, so a wide blank inside them
        // makes it another line.
        {"prefix is bytes", "element\xE3\x80\x80vertex 8\n" + tail, 0, 30, {}},
        {"no end_header", "ply\nelement vertex 2\nxyz", 2, 24, {}},
        {"empty file", "", 0, 0, {}},
        {"end_header needs its own line", "end_header_x\nend_header\n", 0, 24, {}},
        {"negative", "element vertex -5\n" + tail, 0, 0, "invalid digit found in string"},
        {"too large", "element vertex 99999999999999999999\n" + tail, 0, 0,
         "number too large to fit in target type"},
        {"lone sign", "element vertex +\n" + tail, 0, 0, "invalid digit found in string"},
    };
    // One directory serves all cases, and each case rewrites h.ply with its own content.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufReader reader(File::open_read(dir.file("h.ply", c.content)));
        if (c.error) {
            try {
                read_ply_header(reader);
                FAIL() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.type(), ErrorType::OSError);
                EXPECT_EQ(e.text(), *c.error);
            }
            continue;
        }
        auto header = read_ply_header(reader);
        EXPECT_EQ(header.vertex_count, c.count);
        EXPECT_EQ(header.header_size, c.size);
        // The header text is the raw bytes, with CR and blanks untouched, even though the lines
        // are trimmed when matched.
        EXPECT_EQ(header.header_text, c.content.substr(0, c.size));
        // The reader must stop exactly at the first data byte, so vertex data read next starts in
        // the right place.
        EXPECT_EQ(reader.position(), c.size);
    }
}

TEST(ReadPlyHeader, InvalidUtf8IsAnIoError) {
    TempDir dir;
    // The bytes 0xFF 0xFE cannot occur in UTF-8. This failure surfaces as IoError rather than as
    // Error.
    BufReader reader(File::open_read(dir.file("h.ply", "ply\n\xFF\xFE\nend_header\n")));
    try {
        read_ply_header(reader);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.display(), "stream did not contain valid UTF-8");
    }
}

// The core reports file errors other than the metadata query as plain
// OSError text, so that the entry does not map them by kind.
TEST(MergePlyFiles, MissingInputIsPlainOsErrorText) {
    TempDir dir;
    // The first member lists the inputs and the second is the output path.
    splat::json::MergeConfig config{{dir.path("missing.ply")}, dir.path("out.ply")};
    testing::internal::CaptureStdout();
    try {
        merge_ply_files(config);
        // The capture is ended on both paths, since an unfinished capture would carry over into
        // later tests.
        testing::internal::GetCapturedStdout();
        FAIL() << "no error";
    } catch (const Error& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.type(), ErrorType::OSError);
        EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    }
    // The input fails before the output file is created.
    EXPECT_FALSE(fs::exists(dir.path("out.ply")));
}

TEST(MergePlyFiles, MergesAndPrints) {
    TempDir dir;
    std::string a = dir.file("a.ply", "ply\nelement vertex 1\nend_header\nA");
    std::string b = dir.file("b.ply", "ply\nelement vertex 2\nend_header\nBB");
    std::string out = dir.path("out.ply");
    testing::internal::CaptureStdout();
    merge_ply_files({{a, b}, out});
    std::string printed = testing::internal::GetCapturedStdout();
    // The header count is 1 + 2 = 3, and the bodies follow in input order, "A" then "BB".
    EXPECT_EQ(slurp(out), "ply\nelement vertex 3\nend_header\nABB");
    // Each input gets an indented line with its path and count, followed by the total. The search
    // allows other printed text around these lines.
    EXPECT_NE(printed.find("  " + a + ": 1 vertices\n  " + b +
                           ": 2 vertices\n"
                           "Total vertices across all files: 3\n"),
              std::string::npos)
        << printed;
}

}  // namespace
