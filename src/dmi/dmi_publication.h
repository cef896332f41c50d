// The DMI groups that the gatherers publish, from the facts their last gather left. Each function
// opens its groups on the store, sets their attributes in the published order, registers them in
// their class's key index where readers look instances up by key, and saves them. A null store (the
// bag file could not be set up) writes nothing.
#ifndef ZERV_DMI_DMI_PUBLICATION_H_
#define ZERV_DMI_DMI_PUBLICATION_H_

#include <cstdint>

class BagFile;

namespace dmipub {
constexpr uint16_t kParallelPortClass = 11;
constexpr uint16_t kSerialPortClass = 12;
constexpr uint16_t kVideoClass = 20;
constexpr uint16_t kMouseClass = 28;
constexpr uint16_t kKeyboardClass = 29;
// Attribute 1 is every published group's key; the records never expire.
constexpr uint8_t kKeyMask = 1;
constexpr int32_t kTimeToLive = -1;
constexpr uint16_t kInteger = 5;
constexpr uint16_t kInt64 = 6;
constexpr uint16_t kDisplayString = 8;
}  // namespace dmipub

// The string-table entry that describes a keyboard of the (translated) type.
uint32_t KeyboardDescriptionId(uint32_t keyboardType);
// Bits per pixel of a colour count: how often it halves before it is 1; 0 for 0 and 1.
uint32_t BitsPerPixel(uint32_t colorCount);
// DMI pointing-device type of the system information library's device type.
int32_t MouseDmiType(uint32_t deviceType);

void PublishKeyboardDescription(BagFile* store, const char* description);
void PublishVideoGroup(BagFile* store, uint64_t memoryBytes, uint32_t colorCount, uint32_t verticalResolution,
                       uint32_t horizontalResolution);
void PublishPortGroups(BagFile* store, uint32_t numPhyParPorts, uint32_t numPhySerPorts, uint32_t parPresentMask,
                       uint32_t serPresentMask);
// word3: word 3 of the system information library's mouse record, a value whose meaning the library
// keeps to itself; published as it is (attribute 3), as the packet carries it.
void PublishMouseGroup(BagFile* store, uint32_t deviceType, uint32_t serialPortNumber, uint32_t word3);

#endif  // ZERV_DMI_DMI_PUBLICATION_H_
