#include "packet_fields.h"

#include <cstdio>

#ifdef _WIN32
#include "../common/ansi_text.h"
#endif

std::string ReadText(const uint8_t* packet, size_t length, size_t offset, size_t limit) {
    std::string text;
    for (size_t i = offset; i < length && i - offset < limit && packet[i] != 0; ++i) {
        text.push_back(static_cast<char>(packet[i]));
    }
    return text;
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

#ifdef _WIN32
std::string OutputText(const std::string& ansi) { return tool::AnsiToUtf8(ansi); }
#else
// Natively (the fuzzer's build) there is no ANSI code page: each byte stands for the character of its
// own number, which keeps the output UTF-8 as the Win32 conversion does.
std::string OutputText(const std::string& ansi) {
    std::string utf8;
    for (const char ch : ansi) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (c < 0x80) {
            utf8.push_back(ch);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | c >> 6));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}
#endif
