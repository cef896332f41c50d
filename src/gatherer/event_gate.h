// Which DMI events a gatherer takes part in. The refresh flag that widens them belongs to the registry;
// the gate reads it at every question, so it may be built before the flag is ever set.
#pragma once

#include <cstdint>

// The event codes in which the refresh-gated gatherers take part only once a refresh was asked for.
bool IsRefreshGatedEvent(uint32_t eventCode);

class EventGate {
public:
    // Constant-initialised, so it is valid before any gatherer of the load is built.
    constexpr explicit EventGate(const int32_t& flag) : refreshFlag(&flag) {}

    bool Refreshed() const { return *refreshFlag != 0; }

    // Whether a refresh-gated gatherer takes part in eventCode.
    bool TakesPartInEvent(uint32_t eventCode) const { return !IsRefreshGatedEvent(eventCode) || Refreshed(); }

    // A refresh-gated gatherer's answer to FlagDMIUpdates: its own bit when it takes part, the other
    // bits as they are, and no word no answer.
    void FlagUpdate(uint32_t eventCode, uint32_t bit, uint32_t* flags) const {
        if (flags && TakesPartInEvent(eventCode)) {
            *flags |= bit;
        }
    }

private:
    const int32_t* refreshFlag;
};
