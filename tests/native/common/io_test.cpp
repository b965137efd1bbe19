// The buffered writer and the memory sink, at the edge that a chunk encoding
// nothing reaches: an empty write that may carry no data pointer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/memory_sink.hpp"

namespace {

TEST(EmptyWrites, WriteNothingInEverySink) {
    char pattern[] = "/tmp/io_test_XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    const std::string path = pattern;
    {
        splat::BufWriter out{splat::File(fd)};
        out.write(std::span<const std::byte>());  // no data pointer at all
        out.write("ab");
        out.write(std::span<const std::byte>(static_cast<const std::byte*>(nullptr), 0));
        out.write(std::string_view());
        out.write("c");
        out.flush();
    }
    char back[8] = {};
    const int in = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    EXPECT_EQ(::read(in, back, sizeof back), 3);
    ::close(in);
    ::unlink(path.c_str());
    EXPECT_EQ(std::string(back), "abc");

    std::vector<std::byte> bytes;
    splat::MemorySink sink{bytes};
    sink.write(std::span<const std::byte>());
    sink.write(std::string_view());
    EXPECT_TRUE(bytes.empty());
    sink.write("xy");
    sink.write(std::span<const std::byte>());
    EXPECT_EQ(bytes.size(), 2u);
}

}  // namespace
