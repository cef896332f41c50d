// Field-by-field decoders of the gatherers' data packets, by packet ID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gatherer_decoders.h"
#include "packet_fields.h"

// Decodes packet (length bytes) into an object of named fields, or a null value when no decoder knows
// the packet ID or the packet is too short for its layout.
Json DecodePacket(uint32_t packetID, const uint8_t* packet, size_t length);
