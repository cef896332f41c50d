#include "packet_fields.h"

#include <cstdio>

#include "../common/ansi_text.h"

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

std::string OutputText(const std::string& ansi) { return tool::AnsiToUtf8(ansi); }
