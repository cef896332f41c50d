// Field-by-field decoders of the gatherers' data packets, by packet ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "le_bytes.h"

using Json = nlohmann::ordered_json;

// Decodes packet (length bytes) into an object of named fields, or a null value when no decoder knows
// the packet ID or the packet is too short for its layout.
Json DecodePacket(uint32_t packetID, const uint8_t* packet, size_t length);

// The NUL-terminated text at offset, cut at limit bytes or the packet's end.
std::string ReadText(const uint8_t* packet, size_t length, size_t offset, size_t limit);
std::string Hex(uint32_t value, int digits);
// A text of the packet (ANSI code page) as the UTF-8 of the report; the packet keeps its bytes.
std::string OutputText(const std::string& ansi);

Json DecodeKeyboardPacket(const uint8_t* packet, size_t length);
Json DecodeVideoPacket(const uint8_t* packet, size_t length);
Json DecodePortPacket(const uint8_t* packet, size_t length);
Json DecodeMousePacket(const uint8_t* packet, size_t length);
Json DecodePrinterPacket(const uint8_t* packet, size_t length);
