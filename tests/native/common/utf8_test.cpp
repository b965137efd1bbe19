/*
 * Checks splat::decode_utf8 one sequence at a time. For each input it checks the fault kind and
 * the number of bytes consumed, and the code point only when there is no fault. It then checks
 * that append_utf8 output at each encoding-length boundary decodes back to the same code point,
 * and that is_valid_utf8 rejects a string whose valid prefix is followed by a faulty sequence.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using splat::decode_utf8;
using splat::Utf8Fault;

TEST(DecodeUtf8, ValidAndFaultyForms) {
    struct Case {
        std::string bytes;
        char32_t code_point;
        // For faults this is what the decoder reports consuming: 1 for most, but 2 for "\xe2\x82"
        // (Truncated) and for "\xe2\x82\x28", where the third byte is the bad continuation.
        std::size_t length;
        Utf8Fault fault;
    } cases[] = {
        {"A", U'A', 1, Utf8Fault::None},
        {"\xc3\xa9", 0xE9, 2, Utf8Fault::None},
        {"\xe2\x82\xac", 0x20AC, 3, Utf8Fault::None},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, Utf8Fault::None},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, Utf8Fault::None},
        {"\x80", 0, 1, Utf8Fault::BadLead},  // a continuation byte alone
        {"\xff", 0, 1, Utf8Fault::BadLead},
        {"\xc0\xaf", 0, 1, Utf8Fault::Overlong},      // '/' in two bytes
        {"\xe0\x80\xaf", 0, 1, Utf8Fault::Overlong},  // '/' in three bytes
        {"\xf0\x80\x80\xaf", 0, 1, Utf8Fault::Overlong},
        {"\xed\xa0\x80", 0, 1, Utf8Fault::Surrogate},     // U+D800
        {"\xf4\x90\x80\x80", 0, 1, Utf8Fault::TooLarge},  // U+110000
        {"\xf5\x80\x80\x80", 0, 1, Utf8Fault::TooLarge},
        {"\xe2\x82", 0, 2, Utf8Fault::Truncated},  // cut inside the sequence
        {"\xc3", 0, 1, Utf8Fault::Truncated},
        {"\xe2\x28\xa1", 0, 1, Utf8Fault::BadContinuation},
        {"\xe2\x82\x28", 0, 2, Utf8Fault::BadContinuation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        splat::Utf8Step step = decode_utf8(c.bytes);
        EXPECT_EQ(step.fault, c.fault);
        EXPECT_EQ(step.length, c.length);
        // Faulty rows carry 0 as their code point, so it is compared only on success.
        if (c.fault == Utf8Fault::None) {
            EXPECT_EQ(step.code_point, c.code_point);
        }
    }
}

TEST(AppendUtf8, RoundTripsThroughTheDecoder) {
    // These values sit on the boundaries: 0x7FF is the largest two-byte value, 0x800 the smallest
    // three-byte, 0x10000 the smallest four-byte and 0x10FFFF the largest code point.
    for (char32_t c : {U'\0', U'z', char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFD),
                       char32_t(0x10000), char32_t(0x10FFFF)}) {
        std::string out;
        splat::append_utf8(out, c);
        splat::Utf8Step step = decode_utf8(out);
        EXPECT_EQ(step.fault, Utf8Fault::None);
        EXPECT_EQ(step.code_point, c);
        // This equality means the output is exactly one sequence, with no stray bytes after it.
        EXPECT_EQ(step.length, out.size());
        EXPECT_TRUE(splat::is_valid_utf8(out));
    }
    // "\xed\xbf\xbf" encodes U+DFFF, a surrogate, so the valid "ok" before it does not make the
    // string valid.
    EXPECT_FALSE(splat::is_valid_utf8("ok\xed\xbf\xbf"));
}

}  // namespace
