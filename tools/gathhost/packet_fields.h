// What every packet decoder reads a packet with: its words (le_bytes.h, never past the packet's end),
// its texts, and the forms the report gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "le_bytes.h"

using Json = nlohmann::ordered_json;

// The NUL-terminated text at offset, cut at limit bytes or the packet's end.
std::string ReadText(const uint8_t* packet, size_t length, size_t offset, size_t limit);
std::string Hex(uint32_t value, int digits);
// A text of the packet (ANSI code page) as the UTF-8 of the report; the packet keeps its bytes.
std::string OutputText(const std::string& ansi);
