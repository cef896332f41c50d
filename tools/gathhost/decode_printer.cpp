#include "packet_decoders.h"

// Shown as a hex dump until its layout is decoded here.
Json DecodePrinterPacket(const uint8_t*, size_t) { return nullptr; }
