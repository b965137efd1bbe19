// Text forms shared by the JSON writer and the reader's messages.
#pragma once

#include <string>
#include <string_view>

namespace splat::json {

// Appends a finite double in its shortest round-trip form, laid out by
// magnitude: "0.0", "50.0", "12.5", "0.00001", "1e16", "1.2345678901234568e17",
// "2.5e-7"; a leading "-" for negative values and negative zero.
void append_number(std::string& out, double value);

// Appends text as a JSON string: quotation mark and backslash escaped, the
// control characters as \b \t \n \f \r or \u00xx, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

// Appends text, which must be valid UTF-8, in double quotes the way the
// reader's messages show a string value: backslash, quotation mark, \0, \t,
// \r and \n escaped with a backslash, and every control, format, separator
// (other than the space), private-use, unassigned or combining character as
// \u{hex}.
void append_message_string(std::string& out, std::string_view text);

}  // namespace splat::json
