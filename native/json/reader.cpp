/*
 * Reads one JSON text into a caller's record, guided by a RecordTable whose field entries give
 * each field's name, kind, presence and slot in the record. A Reader walks the bytes once with a
 * single cursor and writes each decoded value straight into its slot. A record may be a JSON
 * array, which fills fields by position, or an object, which fills them by name and skips unknown
 * keys. Only whitespace may follow the record. Any fault throws JsonError carrying a line and
 * column. Unknown values are skipped without recursion, but records inside record lists recurse
 * through read_record.
 */
#include "json/reader.hpp"

#include "common/io.hpp"

#include "common/fault.hpp"
#include "common/utf8.hpp"
#include "json/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace splat::json {

namespace {

// Message texts of the reader.
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";
constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* expected_colon = "expected `:`";
constexpr const char* expected_list_comma_or_end = "expected `,` or `]`";
constexpr const char* expected_object_comma_or_end = "expected `,` or `}`";
constexpr const char* expected_ident = "expected ident";
constexpr const char* expected_value = "expected value";
constexpr const char* invalid_escape = "invalid escape";
constexpr const char* invalid_number = "invalid number";
constexpr const char* number_out_of_range = "number out of range";
constexpr const char* invalid_code_point = "invalid unicode code point";
constexpr const char* control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* key_must_be_string = "key must be a string";
constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
constexpr const char* trailing_comma = "trailing comma";
constexpr const char* trailing_characters = "trailing characters";
constexpr const char* unexpected_end_of_hex = "unexpected end of hex escape";

// Takes an int so that the -1 and 0 end markers of peek and peek_or_null both test false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex byte, which decode_hex_escape turns into invalid_escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON number as the reader classifies it: an integer literal that fits
// u64 (non-negative) or i64 (negative, and not -0), or a float otherwise.
struct Number {
    // Only the member named by type is meaningful; the others stay 0. A literal "-0" is classed as
    // Float with f = -0.0, not as Signed.
    enum class Type { Unsigned, Signed, Float } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // Large integers may round: u = 18446744073709551615 becomes 18446744073709551616.0 as a
    // double.
    double as_double() const {
        switch (type) {
            case Type::Unsigned: return static_cast<double>(u);
            case Type::Signed: return static_cast<double>(i);
            case Type::Float: break;
        }
        return f;
    }
};

// Gives the found-value wording of error messages, such as "integer `-3`"; floats are formatted by
// append_number.
std::string describe(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Type::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Type::Float: break;
    }
    std::string s = "floating point `";
    append_number(s, n.f);
    s += '`';
    return s;
}

// Names the expected type in an invalid-type message. read_string passes its entry here, so the
// synthetic text_element of a TextList yields "a string".
std::string expected_text(const FieldEntry& f) {
    switch (f.kind) {
        case Kind::Float: return "f64";
        case Kind::Unsigned: return "u64";
        case Kind::Boolean: return "a boolean";
        case Kind::Text: return "a string";
        case Kind::TextList:
        case Kind::RecordList: return "a sequence";
    }
    return {};
}

// Holds a pointer into the caller's text rather than a copy, so the text must outlive the Reader;
// read_record keeps both within one call.
class Reader {
public:
    explicit Reader(std::string_view text)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    void read_document(const RecordTable& table, void* record) {
        read_record(table, record);
        // Anything but whitespace after the record is reported at the first such byte.
        if (parse_whitespace() >= 0) peek_error(trailing_characters);
    }

private:
    const unsigned char* s_;
    std::size_t n_;
    // Index of the next unread byte. It stays within [0, n_], because every eat follows a peek
    // that found a byte.
    std::size_t i_ = 0;
    std::string scratch_;  // decoded strings
    std::string frames_;   // open brackets of a skipped value

    // ---- positions and errors

    [[noreturn]] void fail_at(std::size_t index, std::string message) const {
        const auto* begin = s_;
        const auto* at = s_ + index;
        const unsigned char* line_start = begin;
        std::size_t line = 1;
        for (const unsigned char* p = begin; p < at; ++p) {
            if (*p == '\n') {
                ++line;
                line_start = p + 1;
            }
        }
        message += " at line ";
        message += std::to_string(line);
        message += " column ";
        message += std::to_string(static_cast<std::size_t>(at - line_start));
        throw JsonError(std::move(message));
    }
    // At the reader's position: just after the last byte consumed.
    [[noreturn]] void error(std::string message) const { fail_at(i_, std::move(message)); }
    // At the byte looked at but not consumed.
    [[noreturn]] void peek_error(std::string message) const {
        // Clamped to n_ so that an error at the end of input points at the end, not past it.
        fail_at(std::min(n_, i_ + 1), std::move(message));
    }

    // ---- bytes

    int peek() const { return i_ < n_ ? s_[i_] : -1; }
    // The 0 at end of input matches no digit or grammar byte, so digit loops stop there without a
    // separate bound check.
    int peek_or_null() const { return i_ < n_ ? s_[i_] : 0; }
    void eat() { ++i_; }
    int next() { return i_ < n_ ? s_[i_++] : -1; }

    // Skips only the four JSON whitespace bytes. The returned byte is left unread, so callers
    // either eat it or report it with peek_error.
    int parse_whitespace() {
        while (i_ < n_) {
            const unsigned char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return -1;
    }

    // Matches the rest of a literal whose first byte has been eaten. next consumes the mismatched
    // byte, so the error lies just after it; input that stops short, as in "nul", gives eof_value.
    void parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            const int c = next();
            if (c < 0) error(eof_value);
            if (c != static_cast<unsigned char>(*p)) error(expected_ident);
        }
    }

    // ---- records

    void read_record(const RecordTable& table, void* record) {
        // Both JSON forms are accepted for one record; any other value is read and described as
        // the wrong type.
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        if (c == '[') {
            eat();
            visit_seq(table, record);
            end_seq();
        } else if (c == '{') {
            eat();
            visit_map(table, record);
            end_map();
        } else {
            peek_invalid_type("struct " + std::string(table.name));
        }
    }

    // Fills fields in table order, one array element each. Once the array ends, the remaining
    // Optional fields are left untouched. For a 3-field table whose second field is Required,
    // `[1]` gives "invalid length 1, expected struct … with 3 elements". Elements beyond the table
    // are not read here; end_seq rejects them.
    void visit_seq(const RecordTable& table, void* record) {
        bool first = true;
        bool ended = false;
        for (std::size_t k = 0; k < table.fields.size(); ++k) {
            const FieldEntry& f = table.fields[k];
            if (!ended && !next_element(first)) ended = true;
            if (!ended) {
                read_field(f, record);
            } else if (f.presence == Presence::Required) {
                // Consumes the closing bracket first, so the error is placed after the array's
                // end.
                settle_seq();
                error("invalid length " + std::to_string(k) + ", expected struct " +
                      std::string(table.name) + " with " + std::to_string(table.fields.size()) +
                      " elements");
            }
        }
    }

    void visit_map(const RecordTable& table, void* record) {
        // seen keeps one bit per field, which caps a table at 64 fields.
        SPLAT_ASSERT(table.fields.size() <= 64, "record table too large");
        std::uint64_t seen = 0;
        bool first = true;
        while (next_key(first)) {
            eat();  // the opening quotation mark
            // The key is decoded into scratch_, which is reused for every key, so it holds only
            // the current key.
            parse_str(scratch_);
            std::size_t k = 0;
            while (k < table.fields.size() && table.fields[k].name != scratch_) ++k;
            const bool known = k < table.fields.size();
            // The duplicate is reported before its colon is read, once the closing brace, if next,
            // has been consumed.
            if (known && (seen >> k & 1)) {
                settle_map();
                error("duplicate field `" + std::string(table.fields[k].name) + "`");
            }
            parse_object_colon();
            if (known) {
                read_field(table.fields[k], record);
                seen |= std::uint64_t{1} << k;
            } else {
                // An unknown key's value is still checked for JSON syntax, so a malformed value
                // there fails the whole read.
                ignore_value();
            }
        }
        // Required fields are checked after the object's closing brace has been peeked; settle_map
        // then consumes it so the error is placed after the object.
        for (std::size_t k = 0; k < table.fields.size(); ++k) {
            if (table.fields[k].presence == Presence::Required && !(seen >> k & 1)) {
                settle_map();
                error("missing field `" + std::string(table.fields[k].name) + "`");
            }
        }
    }

    // Moves to the next element of an array; false at its closing bracket,
    // which stays unread.
    bool next_element(bool& first) {
        // A comma before the first element is not taken here; it is returned as an element start
        // and rejected by the element's reader.
        int c = parse_whitespace();
        if (c == ']') return false;
        if (c == ',' && !first) {
            eat();
            c = parse_whitespace();
            if (c == ']') peek_error(trailing_comma);
            if (c < 0) peek_error(eof_value);
            return true;
        }
        if (c < 0) peek_error(eof_list);
        if (!first) peek_error(expected_list_comma_or_end);
        first = false;
        return true;
    }

    // Moves to the next key of an object (its opening quotation mark); false
    // at the closing brace, which stays unread.
    bool next_key(bool& first) {
        // Returns true only with the key's opening quotation mark under the cursor, still unread.
        // Every other path ends in peek_error, which does not return.
        int c = parse_whitespace();
        if (c == '}') return false;
        if (c == ',' && !first) {
            eat();
            c = parse_whitespace();
        } else if (c >= 0) {
            if (!first) peek_error(expected_object_comma_or_end);
            first = false;
        } else {
            peek_error(eof_object);
        }
        if (c == '"') return true;
        if (c == '}') peek_error(trailing_comma);
        if (c >= 0) peek_error(key_must_be_string);
        peek_error(eof_value);
    }

    // The colon is taken after any whitespace; at end of input the error is eof_object.
    void parse_object_colon() {
        const int c = parse_whitespace();
        if (c == ':') {
            eat();
            return;
        }
        if (c >= 0) peek_error(expected_colon);
        peek_error(eof_object);
    }

    // Follows the last table field or the end of a list. An extra element shows up as a comma:
    // `[1,2,3,4]` for a 3-field table fails with trailing characters, and `[1,2,3,]` fails with
    // trailing comma.
    void end_seq() {
        const int c = parse_whitespace();
        if (c == ']') {
            eat();
            return;
        }
        if (c == ',') {
            eat();
            if (parse_whitespace() == ']') peek_error(trailing_comma);
            peek_error(trailing_characters);
        }
        if (c >= 0) peek_error(trailing_characters);
        peek_error(eof_list);
    }

    void end_map() {
        const int c = parse_whitespace();
        if (c == '}') {
            eat();
            return;
        }
        if (c == ',') peek_error(trailing_comma);
        if (c >= 0) peek_error(expected_object_comma_or_end);
        peek_error(eof_object);
    }

    // A record-level error (invalid length, missing or duplicate field) is
    // placed after the array's or object's end has been looked for: these
    // consume what end_seq / end_map would, without their checks.
    void settle_seq() {
        // Skips whitespace after a comma, so the error is placed just before the next element.
        const int c = parse_whitespace();
        if (c == ']') {
            eat();
        } else if (c == ',') {
            eat();
            parse_whitespace();
        }
    }
    void settle_map() {
        if (parse_whitespace() == '}') eat();
    }

    // ---- field values

    void read_field(const FieldEntry& f, void* record) {
        // f.slot maps the record pointer to this field's storage, whose C++ type is fixed by kind
        // and presence.
        void* slot = f.slot(record);
        // Optional fields support only Float and Text. A JSON null leaves the std::optional as it
        // was, and any other value engages it.
        if (f.presence == Presence::Optional) {
            if (parse_whitespace() == 'n') {
                eat();
                parse_ident("ull");
                return;  // stays none
            }
            if (f.kind == Kind::Float) {
                *static_cast<std::optional<double>*>(slot) = read_float();
            } else {
                SPLAT_ASSERT(f.kind == Kind::Text, "optional field of an unexpected kind");
                auto& text = static_cast<std::optional<std::string>*>(slot)->emplace();
                read_string(text, f);
            }
            return;
        }
        // The slot types are double, std::uint64_t, bool, std::string, and for both list kinds a
        // list that read_list appends to.
        switch (f.kind) {
            case Kind::Float: *static_cast<double*>(slot) = read_float(); break;
            case Kind::Unsigned: *static_cast<std::uint64_t*>(slot) = read_unsigned(); break;
            case Kind::Boolean: *static_cast<bool*>(slot) = read_bool(); break;
            case Kind::Text: read_string(*static_cast<std::string*>(slot), f); break;
            case Kind::TextList:
            case Kind::RecordList: read_list(f, slot); break;
        }
    }

    // Accepts any JSON number; integer literals are converted with as_double.
    double read_float() {
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        if (c == '-') {
            eat();
            return parse_number(false).as_double();
        }
        // A positive number's first digit is left unread, because parse_number(true) starts at the
        // cursor.
        if (is_digit(c)) return parse_number(true).as_double();
        peek_invalid_type("f64");
    }

    // A negative integer fails as a value, and anything non-integral fails as a type. "-3" gives
    // "invalid value: integer `-3`, expected u64". "1.5", "-0" and "18446744073709551616", which
    // overflows u64 and so becomes Float, each give "invalid type".
    std::uint64_t read_unsigned() {
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        Number n{Number::Type::Float};
        if (c == '-') {
            eat();
            n = parse_number(false);
        } else if (is_digit(c)) {
            n = parse_number(true);
        } else {
            peek_invalid_type("u64");
        }
        if (n.type == Number::Type::Signed)
            error("invalid value: " + describe(n) + ", expected u64");
        if (n.type == Number::Type::Float) error("invalid type: " + describe(n) + ", expected u64");
        return n.u;
    }

    bool read_bool() {
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        if (c == 't') {
            eat();
            parse_ident("rue");
            return true;
        }
        if (c == 'f') {
            eat();
            parse_ident("alse");
            return false;
        }
        peek_invalid_type("a boolean");
    }

    // f is used only to word the invalid-type message.
    void read_string(std::string& out, const FieldEntry& f) {
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        if (c != '"') peek_invalid_type(expected_text(f));
        eat();
        parse_str(out);
    }

    // Appends to the list's existing contents without clearing them first.
    void read_list(const FieldEntry& f, void* list) {
        const int c = parse_whitespace();
        if (c < 0) peek_error(eof_value);
        if (c != '[') peek_invalid_type("a sequence");
        eat();
        bool first = true;
        while (next_element(first)) {
            if (f.kind == Kind::TextList) {
                // A static entry with Kind::Text, used only so that a non-string element reports
                // "expected a string".
                static const FieldEntry text_element{"",      Kind::Text, Presence::Required,
                                                     nullptr, nullptr,    nullptr};
                read_string(static_cast<std::vector<std::string>*>(list)->emplace_back(),
                            text_element);
            } else {
                SPLAT_ASSERT(f.element && f.append, "record list without element table");
                // f.append supplies the record for a new list element, which is then read
                // recursively as a whole record.
                read_record(*f.element, f.append(list));
            }
        }
        end_seq();
    }

    // The error for a value of the wrong JSON type: the value is read (a
    // malformed one gives its own error) and described.
    [[noreturn]] void peek_invalid_type(const std::string& expected) {
        // Scalars are consumed and described, so a malformed one fails with its own syntax error
        // first. Brackets are not consumed, so the error for a sequence or map is placed just
        // before the bracket.
        std::string found;
        switch (peek_or_null()) {
            case 'n':
                eat();
                parse_ident("ull");
                found = "null";
                break;
            case 't':
                eat();
                parse_ident("rue");
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                parse_ident("alse");
                found = "boolean `false`";
                break;
            case '-':
                eat();
                found = describe(parse_number(false));
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': found = describe(parse_number(true)); break;
            case '"':
                eat();
                parse_str(scratch_);
                found = "string ";
                // The decoded string goes into the message in the form append_message_string gives
                // it.
                append_message_string(found, scratch_);
                break;
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            // Any other byte cannot start a JSON value.
            default: peek_error(expected_value);
        }
        error("invalid type: " + found + ", expected " + expected);
    }

    // ---- numbers

    // Reads a number whose sign, if any, has been consumed.
    Number parse_number(bool positive) {
        // For a negative number the text starts at the '-' already eaten, so from_chars sees the
        // sign.
        const std::size_t start = positive ? i_ : i_ - 1;
        // The byte after a sign must be a digit: "-" at the end gives eof_value and "-x" gives
        // invalid_number.
        const int c = next();
        if (c < 0) error(eof_value);
        std::uint64_t significand = 0;
        bool overflowed = false;      // more integer digits than u64 holds
        bool nonzero = false;         // any non-zero digit before the exponent
        std::int64_t int_digits = 0;  // from the first non-zero digit
        std::int64_t leading_fraction_zeros = 0;
        if (c == '0') {
            // A leading zero may not be followed by another digit, so "01" is rejected.
            if (is_digit(peek_or_null())) peek_error(invalid_number);
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            nonzero = true;
            int_digits = 1;
            while (is_digit(peek_or_null())) {
                const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
                eat();
                ++int_digits;
                if (!overflowed) {
                    // Appends the digit only while significand * 10 + digit stays within
                    // UINT64_MAX. In 18446744073709551616, the final 6 overflows because
                    // 1844674407370955161 > (UINT64_MAX - 6) / 10; a final 5 would still fit.
                    // Digits keep being counted in int_digits after the overflow.
                    if (significand > (UINT64_MAX - digit) / 10)
                        overflowed = true;
                    else
                        significand = significand * 10 + digit;
                }
            }
        } else {
            error(invalid_number);
        }
        // An overflowed integer is handled as a float, and from_chars reads its full text.
        bool is_float = overflowed;
        int d = peek_or_null();
        if (d == '.') {
            is_float = true;
            eat();
            bool any = false;
            // Counts zeros right after the point only while no non-zero digit has appeared:
            // "0.005" gives leading_fraction_zeros = 2 and int_digits = 0.
            bool seen_nonzero = nonzero;
            while (is_digit(peek_or_null())) {
                const int digit = peek_or_null();
                eat();
                any = true;
                if (digit != '0') {
                    seen_nonzero = true;
                } else if (!seen_nonzero) {
                    ++leading_fraction_zeros;
                }
            }
            if (!any) {
                // A point must be followed by a digit: "1.x" gives invalid_number and "1." at the
                // end gives eof_value.
                if (peek() >= 0) peek_error(invalid_number);
                peek_error(eof_value);
            }
            nonzero = seen_nonzero;
            d = peek_or_null();
        }
        std::int64_t exponent = 0;
        if (d == 'e' || d == 'E') {
            is_float = true;
            eat();
            bool positive_exp = true;
            if (peek_or_null() == '+') {
                eat();
            } else if (peek_or_null() == '-') {
                eat();
                positive_exp = false;
            }
            const int first = next();
            if (first < 0) error(eof_value);
            if (!is_digit(first)) error(invalid_number);
            std::int64_t exp = first - '0';
            while (is_digit(peek_or_null())) {
                const int digit = peek_or_null() - '0';
                eat();
                // Caps the exponent at INT32_MAX. "1e99999999999" fails as out of range.
                // "0e99999999999" and "1e-99999999999" become zero, keeping the number's sign.
                if (exp > (INT32_MAX - digit) / 10) {
                    // An exponent beyond 32 bits: infinite unless the digits
                    // are all zero or the exponent is negative.
                    if (nonzero && positive_exp) error(number_out_of_range);
                    while (is_digit(peek_or_null())) eat();
                    Number n{Number::Type::Float};
                    n.f = positive ? 0.0 : -0.0;
                    return n;
                }
                exp = exp * 10 + digit;
            }
            exponent = positive_exp ? exp : -exp;
        }
        Number n{Number::Type::Float};
        // An integer literal with no point, no exponent and no overflow is classed exactly.
        if (!is_float) {
            if (positive) {
                n.type = Number::Type::Unsigned;
                n.u = significand;
            } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                n.type = Number::Type::Signed;
                n.i = static_cast<std::int64_t>(0 - significand);
            } else {
                n.f = -static_cast<double>(significand);
            }
            return n;
        }
        const char* first = reinterpret_cast<const char*>(s_ + start);
        const char* last = reinterpret_cast<const char*>(s_ + i_);
        double value = 0;
        // The exact consumed text, sign included, is parsed with the general format, which accepts
        // both fixed and exponent forms.
        const auto res = std::from_chars(first, last, value, std::chars_format::general);
        SPLAT_ASSERT(res.ptr == last, "number text not read whole");
        // Decides overflow or underflow by the decimal exponent of the first non-zero digit.
        // "1e400" gives 0 + 400 > 0, an error. "123e-330" gives 2 - 330 < 0, so zero. "0.001e-330"
        // gives -2 - 1 - 330, also zero.
        if (res.ec == std::errc::result_out_of_range) {
            // Too large or too small: the decimal exponent of the first
            // non-zero digit tells which.
            const std::int64_t magnitude =
                (int_digits > 0 ? int_digits - 1 : -leading_fraction_zeros - 1) + exponent;
            if (magnitude > 0) error(number_out_of_range);
            value = positive ? 0.0 : -0.0;
        } else {
            SPLAT_ASSERT(res.ec == std::errc(), "from_chars refused a valid number");
        }
        n.f = value;
        return n;
    }

    // ---- strings

    // Reads the rest of a string whose opening quotation mark has been
    // consumed, decoding escapes into `out`; the text must be UTF-8.
    void parse_str(std::string& out) {
        // Copies runs of plain bytes in chunks and decodes escapes between them. UTF-8 is checked
        // once on the whole decoded text, so a bad sequence is reported at the closing quotation
        // mark.
        out.clear();
        std::size_t start = i_;
        for (;;) {
            while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
            if (i_ == n_) error(eof_string);
            const unsigned char c = s_[i_];
            if (c == '"') {
                out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
                ++i_;
                if (!is_valid_utf8(out)) error(invalid_code_point);
                return;
            }
            if (c == '\\') {
                out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
                ++i_;
                parse_escape(out);
                start = i_;
                continue;
            }
            // Consuming the control character first makes the reported column that character's own
            // 1-based column.
            ++i_;
            error(control_character);
        }
    }

    void parse_escape(std::string& out) {
        const int c = next();
        if (c < 0) error(eof_string);
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': parse_unicode_escape(out); break;
            default: error(invalid_escape);
        }
    }

    void parse_unicode_escape(std::string& out) {
        const std::uint32_t n1 = decode_hex_escape();
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) error(lone_surrogate);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            return;
        }
        // A leading surrogate: a trailing one must follow as \uXXXX.
        for (const int want : {'\\', 'u'}) {
            // The second escape must follow at once; end of input gives eof_string and any other
            // byte gives unexpected_end_of_hex.
            const int c = peek();
            if (c < 0) error(eof_string);
            eat();
            if (c != want) error(unexpected_end_of_hex);
        }
        const std::uint32_t n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) error(lone_surrogate);
        append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    std::uint32_t decode_hex_escape() {
        // With fewer than four bytes left, the cursor moves to the end so that the EOF error is
        // placed there. This relies on i_ <= n_ to avoid unsigned underflow.
        if (n_ - i_ < 4) {
            i_ = n_;
            error(eof_string);
        }
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            // Each byte is consumed before it is checked, so a bad digit is reported just after
            // itself.
            const int v = hex_value(s_[i_]);
            ++i_;
            if (v < 0) error(invalid_escape);
            n = (n << 4) | static_cast<std::uint32_t>(v);
        }
        return n;
    }

    // ---- skipping a value of any depth, without recursion

    void ignore_value() {
        // Each pass reads one value start. An opening bracket becomes the new innermost frame,
        // with the previous innermost pushed to frames_. After a scalar, or on opening, the inner
        // loop closes every bracket that ends and then stops at a comma or at a new first element.
        // Skipping `[{"a":1}]` opens '[' and then '{', reads key a, reads scalar 1, then closes
        // '}' and ']' and returns.
        frames_.clear();
        int enclosing = 0;  // the innermost open bracket, if not on frames_
        for (;;) {
            const int peek_c = parse_whitespace();
            if (peek_c < 0) peek_error(eof_value);
            int frame = 0;
            switch (peek_c) {
                case 'n':
                    eat();
                    parse_ident("ull");
                    break;
                case 't':
                    eat();
                    parse_ident("rue");
                    break;
                case 'f':
                    eat();
                    parse_ident("alse");
                    break;
                case '-':
                    eat();
                    ignore_integer();
                    break;
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9': ignore_integer(); break;
                case '"':
                    eat();
                    ignore_str();
                    break;
                case '[':
                case '{':
                    // The previous innermost bracket moves onto frames_, so enclosing can hold the
                    // new one.
                    if (enclosing) frames_ += static_cast<char>(enclosing);
                    enclosing = 0;
                    eat();
                    frame = peek_c;
                    break;
                default: peek_error(expected_value);
            }

            bool accept_comma;
            // Right after an opening bracket, a comma is not accepted; the first element or the
            // closing bracket must come next.
            if (frame) {
                accept_comma = false;
            } else if (enclosing) {
                frame = enclosing;
                enclosing = 0;
                accept_comma = true;
            } else if (!frames_.empty()) {
                frame = static_cast<unsigned char>(frames_.back());
                frames_.pop_back();
                accept_comma = true;
            } else {
                return;  // a scalar at the top
            }

            // Close as many brackets as end here.
            for (;;) {
                const int c = parse_whitespace();
                // A comma ends this pass. A value that follows the comma is read on the next pass,
                // so `[1,]` fails there with expected_value rather than trailing_comma.
                if (c == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                    eat();
                    // The value is fully skipped once the outermost bracket closes.
                    if (frames_.empty()) return;
                    frame = static_cast<unsigned char>(frames_.back());
                    frames_.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (c < 0) peek_error(frame == '[' ? eof_list : eof_object);
                if (accept_comma)
                    peek_error(frame == '[' ? expected_list_comma_or_end
                                            : expected_object_comma_or_end);
                break;
            }

            // At the start of each object member, whether just after '{' or after a comma, the key
            // string and colon are read before the member's value.
            if (frame == '{') {
                const int c = parse_whitespace();
                if (c == '"') {
                    eat();
                } else if (c >= 0) {
                    peek_error(key_must_be_string);
                } else {
                    peek_error(eof_object);
                }
                ignore_str();
                const int colon = parse_whitespace();
                if (colon == ':') {
                    eat();
                } else if (colon >= 0) {
                    peek_error(expected_colon);
                } else {
                    peek_error(eof_object);
                }
            }
            enclosing = frame;
        }
    }

    // Checks the whole number grammar, including fraction and exponent, but computes no value, so
    // "1e999999" is skipped without a range error. At the end of input the 0 gives invalid_number
    // rather than eof_value.
    void ignore_integer() {
        const int c = i_ < n_ ? s_[i_++] : 0;
        if (c == '0') {
            if (is_digit(peek_or_null())) peek_error(invalid_number);
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek_or_null())) eat();
        } else {
            error(invalid_number);
        }
        const int d = peek_or_null();
        if (d == '.') {
            ignore_decimal();
        } else if (d == 'e' || d == 'E') {
            ignore_exponent();
        }
    }

    // A point followed by anything but a digit, the end of input included, gives invalid_number.
    void ignore_decimal() {
        eat();
        bool any = false;
        while (is_digit(peek_or_null())) {
            eat();
            any = true;
        }
        if (!any) peek_error(invalid_number);
        const int d = peek_or_null();
        if (d == 'e' || d == 'E') ignore_exponent();
    }

    // The optional sign must be followed by at least one digit.
    void ignore_exponent() {
        eat();
        const int sign = peek_or_null();
        if (sign == '+' || sign == '-') eat();
        const int c = i_ < n_ ? s_[i_++] : 0;
        if (!is_digit(c)) error(invalid_number);
        while (is_digit(peek_or_null())) eat();
    }

    // Skips the rest of a string: escapes are checked for form only.
    void ignore_str() {
        for (;;) {
            while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
            if (i_ == n_) error(eof_string);
            const unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                ++i_;
                const int e = next();
                if (e < 0) error(eof_string);
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': break;
                    case 'u': decode_hex_escape(); break;
                    default: error(invalid_escape);
                }
                continue;
            }
            error(control_character);  // placed at the control character
        }
    }
};

}  // namespace

// Throws JsonError on any syntax or type mismatch. Fields read before the fault have already been
// written into the record.
void read_record(std::string_view text, const RecordTable& table, void* record) {
    Reader(text).read_document(table, record);
}

}  // namespace splat::json
