/*
 * Checks parse_unsigned against a table of texts, each paired with the value it must yield or the
 * error it must report, and checks the message given for each error kind.
 */
#include "common/number.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using splat::parse_unsigned;
using splat::UnsignedParseError;

// One table row; value is checked only when error is empty, so rows that expect an error put 0
// there.
struct Case {
    const char* text;
    std::uint64_t value;
    std::optional<UnsignedParseError> error;
};

TEST(ParseUnsigned, Table) {
    // The last two rows show that the scan stops at the first fault: in "99999999999999999999x"
    // the overflow comes before the x, while "1x99..." fails on its second character.
    const Case cases[] = {
        {"0", 0, {}},
        {"12", 12, {}},
        {"+12", 12, {}},
        {"012", 12, {}},
        {"18446744073709551615", 18446744073709551615ull, {}},
        {"", 0, UnsignedParseError::Empty},
        {"+", 0, UnsignedParseError::InvalidDigit},    // a sign needs digits
        {"-5", 0, UnsignedParseError::InvalidDigit},   // unsigned: no minus
        {"++1", 0, UnsignedParseError::InvalidDigit},  // one sign at most
        {"1 2", 0, UnsignedParseError::InvalidDigit},  // no inner blanks
        {" 1", 0, UnsignedParseError::InvalidDigit},   // no leading blanks
        {"18446744073709551616", 0, UnsignedParseError::TooLarge},
        {"99999999999999999999", 0, UnsignedParseError::TooLarge},
        {"99999999999999999999x", 0, UnsignedParseError::TooLarge},  // overflow met first
        {"1x99999999999999999999", 0, UnsignedParseError::InvalidDigit},
    };
    for (const Case& c : cases) {
        // Adds the row's text to any failure message, since every row runs in this one test.
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        auto parsed = parse_unsigned(c.text);
        EXPECT_EQ(parsed.error, c.error);
        // A failed parse's value is not compared.
        if (!c.error) {
            EXPECT_EQ(parsed.value, c.value);
        }
    }
}

TEST(ParseUnsigned, Texts) {
    // The messages are compared word for word.
    EXPECT_EQ(splat::unsigned_parse_error_text(UnsignedParseError::Empty),
              "cannot parse integer from empty string");
    EXPECT_EQ(splat::unsigned_parse_error_text(UnsignedParseError::InvalidDigit),
              "invalid digit found in string");
    EXPECT_EQ(splat::unsigned_parse_error_text(UnsignedParseError::TooLarge),
              "number too large to fit in target type");
}

}  // namespace
