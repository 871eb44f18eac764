/*
 * Converts between hex text and raw byte strings, so tests can write expected wire bytes as
 * readable hex. `hex` parses text, and `to_hex` prints lowercase pairs separated by single spaces,
 * so `to_hex(hex(s))` returns `s` when `s` is already in that form.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quennet::corvel::testing {

// "0a 00 ff" -> the three bytes; blanks are ignored.
inline std::string hex(std::string_view text) {
    std::string bytes;
    // `high` holds the first digit of a pair, or -1 when no digit is waiting. Any character that
    // is not a hex digit is skipped, so "a b" still gives the byte 0xab, and a trailing odd digit
    // is dropped: "abc" gives only 0xab.
    int high = -1;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = digit;
        } else {
            // For example, "ac" gives 10*16 + 12 = 172.
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Adds a space only between bytes, never before the first or after the last; empty input
        // gives empty text.
        if (!text.empty()) text.push_back(' ');
        // The cast to uint8_t keeps bytes above 0x7f from indexing with a negative char: byte 0xff
        // becomes 255, which prints "ff".
        text.push_back(digits[static_cast<std::uint8_t>(c) >> 4]);
        text.push_back(digits[static_cast<std::uint8_t>(c) & 0x0F]);
    }
    return text;
}

}  // namespace quennet::corvel::testing
