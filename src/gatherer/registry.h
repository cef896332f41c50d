// The library-wide table of gatherers and the DMI refresh flag.
#pragma once

#include <cstdint>

class Gatherer;

struct GathererRegistry {
    static constexpr int32_t kCapacity = 20;

    Gatherer* slots[kCapacity];
    int32_t count;
    int32_t refreshFlag;

    // Returns the slot taken, or -1 when the table is full.
    int32_t Register(Gatherer* gatherer);
    void Unregister(int32_t index);
    Gatherer* Find(uint32_t index) const;
};

// Zero-initialised, so valid before the first gatherer is constructed at load.
extern GathererRegistry gRegistry;
