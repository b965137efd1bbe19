// Reading a tool's JSON configuration text at its entry: a text the reader
// refuses becomes a ValueError "JSON parse error: " followed by the reader's
// message, before the tool touches anything.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "json/records.hpp"

namespace splat::binding {

template <typename Parse>
auto parse_config_text(std::string_view text, Parse parse) -> decltype(parse(text)) {
    try {
        return parse(text);
    } catch (const json::JsonError& error) {
        throw Error(ErrorType::ValueError, "JSON parse error: " + error.message());
    }
}

}  // namespace splat::binding
