/*
 * Hands out slots in registration order and empties them again, so a lookup can give null.
 */
#include "gatherer/registry.h"

GathererRegistry gRegistry;

int32_t GathererRegistry::Register(Gatherer* gatherer) {
    if (count < 0 || count >= kCapacity) {
        return -1;
    }
    const int32_t index = count;
    slots[index] = gatherer;
    count = index + 1;
    return index;
}

void GathererRegistry::Unregister(int32_t index) {
    if (index < 0 || index >= kCapacity || !slots[index]) {
        return;
    }
    slots[index] = nullptr;
    --count;
}

Gatherer* GathererRegistry::Find(uint32_t index) const {
    // Being unsigned, a -1 from a failed Register arrives as 0xFFFFFFFF and is refused here.
    if (index >= static_cast<uint32_t>(kCapacity)) {
        return nullptr;
    }
    return slots[index];
}
