/*
 * Lists the event codes that need a requested refresh; any other code passes the gate
 * unconditionally.
 */
#include "gatherer/event_gate.h"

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
