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
    if (index >= static_cast<uint32_t>(kCapacity)) {
        return nullptr;
    }
    return slots[index];
}

bool IsRefreshGatedEvent(uint32_t eventCode) {
    switch (eventCode) {
        case 2:
        case 7:
        case 19:
        case 20:
        case 23:
        case 24:
        case 25:
        case 27:
            return true;
        default:
            return false;
    }
}

bool TakesPartInEvent(uint32_t eventCode) { return !IsRefreshGatedEvent(eventCode) || gRegistry.refreshFlag != 0; }
