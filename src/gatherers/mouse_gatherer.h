// The mouse gatherer.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class MouseGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x10203048;

    MouseGatherer();
    ~MouseGatherer() = default;
};
