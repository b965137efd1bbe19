// Expected bar cells for the console tests.
#pragma once

#include <string>

namespace splat_console_test {

// Bar cells without colours: full ones, then empty ones (the head included).
inline std::string cells(int full, int empty) {
    std::string s;
    for (int i = 0; i < full; ++i) s += "\u2588";
    for (int i = 0; i < empty; ++i) s += "\u2591";
    return s;
}

}  // namespace splat_console_test
