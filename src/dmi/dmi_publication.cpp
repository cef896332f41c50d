#include "dmi/dmi_publication.h"

#include <cstdio>
#include <memory>
#include <new>

#include "bagfile/bag_file.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_key_index.h"

using namespace dmipub;

namespace {

constexpr int32_t kUnknown = -1;
constexpr uint64_t kMaxInteger = 0x7FFFFFFF;
constexpr uint64_t kAllBits = ~0ull;
// Port presence masks have one bit per port up to this number.
constexpr uint32_t kMaskedPorts = 16;

// index: the class's key index as the last group of the class left it, or null. It is used again only
// while the store holds what it holds and the transaction keeps every other thread off the store;
// otherwise the index is loaded afresh, as for a group on its own.
void PublishPortGroup(BagFile* store, uint16_t groupClass, uint32_t n, const char* prefix, uint32_t presentMask,
                      bool parallel, std::unique_ptr<DmiKeyIndex>* index, bool held) {
    std::unique_ptr<DmiGroup> group(
        new (std::nothrow) DmiGroup(store, groupClass, static_cast<uint16_t>(n), kKeyMask, kTimeToLive));
    if (!group) {
        return;
    }
    char name[16] = "";
    if (n <= kMaskedPorts && (presentMask >> (n - 1) & 1u) != 0) {
        std::snprintf(name, sizeof name, "%s%u", prefix, static_cast<unsigned>(n));
    }
    group->SetInteger(1, kInteger, static_cast<int32_t>(n));
    group->SetInt64(2, kInt64, kAllBits);
    group->SetInteger(3, kInteger, kUnknown);
    group->SetString(4, kDisplayString, name);
    group->SetInteger(5, kInteger, kUnknown);
    group->SetInteger(6, kInteger, kUnknown);
    group->SetInteger(7, kInteger, kUnknown);
    group->SetInteger(8, kInteger, kUnknown);
    if (parallel) {
        group->SetInteger(9, kInteger, kUnknown);
    }
    if (!held || !*index || !(*index)->InStep()) {
        index->reset(new (std::nothrow) DmiKeyIndex(store, groupClass));
    }
    if (*index) {
        group->RegisterKey(index->get());
    } else {
        group->RegisterKey();
    }
}

}  // namespace

uint32_t KeyboardDescriptionId(uint32_t keyboardType) {
    switch (keyboardType) {
        case 0xAB41:
        case 0xAB83:
            return 3002;
        case 0xAB54:
            return 3001;
        case 0xAB84:
            return 3004;
        case 0xAB86:
            return 3003;
        case 0xAB90:
            return 3005;
        case 0xAB91:
            return 3006;
        case 0xAB92:
            return 3007;
        default:
            return 3010;
    }
}

uint32_t BitsPerPixel(uint32_t colorCount) {
    uint32_t bits = 0;
    // 0 never halves to 1: no display has been read yet.
    while (colorCount > 1) {
        colorCount >>= 1;
        ++bits;
    }
    return bits;
}

int32_t MouseDmiType(uint32_t deviceType) {
    switch (deviceType) {
        case 0:
            return 2;
        case 1:
            return 7;
        case 2:
            return 3;
        case 3:
        case 5:
            return 1;
        case 4:
            return 4;
        default:
            return 2;
    }
}

void PublishKeyboardDescription(BagFile* store, const char* description) {
    if (!store) {
        return;
    }
    BagFile::Transaction transaction(store);
    {
        const char* text = description ? description : "";
        DmiGroup group(store, kKeyboardClass, 1, kKeyMask, kTimeToLive);
        group.SetString(1, kDisplayString, text);
        group.SetString(2, kDisplayString, text);
        group.SetInteger(3, kInteger, kUnknown);
        group.SetInteger(4, kInteger, kUnknown);
        group.SetInteger(5, kInteger, kUnknown);
    }
    // The groups above have saved themselves; with no transaction around this one, they reach the
    // disk here, together.
    transaction.Commit();
}

void PublishVideoGroup(BagFile* store, uint64_t memoryBytes, uint32_t colorCount, uint32_t verticalResolution,
                       uint32_t horizontalResolution) {
    if (!store) {
        return;
    }
    BagFile::Transaction transaction(store);
    {
        DmiGroup group(store, kVideoClass, 1, kKeyMask, kTimeToLive);
        group.SetInteger(1, kInteger, 1);
        group.SetInteger(2, kInteger, 7);
        group.SetInteger(3, kInteger, 0xFFFF);
        group.SetInteger(4, kInteger, kUnknown);
        group.SetInteger(5, kInteger, kUnknown);
        group.SetInteger(6, kInteger, kUnknown);
        // A signed 32-bit count of kilobytes reaches 2 TB; a larger adapter gives the largest it can say.
        const uint64_t kilobytes = memoryBytes >> 10;
        group.SetInteger(7, kInteger, static_cast<int32_t>(kilobytes > kMaxInteger ? kMaxInteger : kilobytes));
        group.SetInteger(8, kInteger, kUnknown);
        group.SetInteger(9, kInteger, kUnknown);
        group.SetInteger(10, kInteger, static_cast<int32_t>(verticalResolution));
        group.SetInteger(11, kInteger, static_cast<int32_t>(horizontalResolution));
        // Readers expect 13 stored ahead of 12.
        group.SetInteger(13, kInteger, 0);
        group.SetInteger(12, kInteger, static_cast<int32_t>(BitsPerPixel(colorCount)));
        group.SetInteger(14, kInteger, 0);
        group.SetInteger(15, kInteger, kUnknown);
        group.SetInteger(16, kInteger, kUnknown);
        group.SetInteger(17, kInteger, kUnknown);
        group.RegisterKey();
    }
    // The groups above have saved themselves; with no transaction around this one, they reach the
    // disk here, together.
    transaction.Commit();
}

void PublishPortGroups(BagFile* store, uint32_t numPhyParPorts, uint32_t numPhySerPorts, uint32_t parPresentMask,
                       uint32_t serPresentMask) {
    if (!store) {
        return;
    }
    BagFile::Transaction transaction(store);
    {
        // Instance numbers are 16-bit and 0xFFFF names the class's key index, never a port.
        const uint32_t parallel = numPhyParPorts < 0xFFFF ? numPhyParPorts : 0xFFFE;
        const uint32_t serial = numPhySerPorts < 0xFFFF ? numPhySerPorts : 0xFFFE;
        // One class's instances follow one another, so its key index need not be read again for each.
        std::unique_ptr<DmiKeyIndex> index;
        for (uint32_t n = 1; n <= parallel; ++n) {
            PublishPortGroup(store, kParallelPortClass, n, "LPT", parPresentMask, true, &index, transaction.Holds());
        }
        index.reset();
        for (uint32_t n = 1; n <= serial; ++n) {
            PublishPortGroup(store, kSerialPortClass, n, "COM", serPresentMask, false, &index, transaction.Holds());
        }
    }
    // The groups above have saved themselves; with no transaction around this one, they reach the
    // disk here, together.
    transaction.Commit();
}

void PublishMouseGroup(BagFile* store, uint32_t deviceType, uint32_t serialPortNumber, uint32_t word3) {
    if (!store) {
        return;
    }
    BagFile::Transaction transaction(store);
    {
        const uint32_t type = deviceType & 0xFFFF;
        char port[16] = "";
        if (type == 2) {
            std::snprintf(port, sizeof port, "COM%u", static_cast<unsigned>(serialPortNumber & 0xFFFF));
        }
        DmiGroup group(store, kMouseClass, 1, kKeyMask, kTimeToLive);
        group.SetInteger(1, kInteger, MouseDmiType(type));
        group.SetInteger(2, kInteger, kUnknown);
        group.SetInteger(3, kInteger, static_cast<int32_t>(word3 & 0xFFFF));
        group.SetString(4, kDisplayString, port);
        group.SetString(5, kDisplayString, "");
        group.SetString(6, kDisplayString, "");
        group.SetInteger(7, kInteger, kUnknown);
        group.SetInteger(8, kInteger, kUnknown);
    }
    // The groups above have saved themselves; with no transaction around this one, they reach the
    // disk here, together.
    transaction.Commit();
}
