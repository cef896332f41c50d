// One decoder per gatherer's packet, each in a decode_*.cpp of its own: an object of named fields, or a
// null value when the packet is too short for its layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet_fields.h"

Json DecodeKeyboardPacket(const uint8_t* packet, size_t length);
Json DecodeVideoPacket(const uint8_t* packet, size_t length);
Json DecodePortPacket(const uint8_t* packet, size_t length);
Json DecodeMousePacket(const uint8_t* packet, size_t length);
Json DecodePrinterPacket(const uint8_t* packet, size_t length);
