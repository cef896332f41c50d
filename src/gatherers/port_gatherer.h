// The port gatherer.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class PortGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x1020304A;

    PortGatherer();
    ~PortGatherer() = default;
};
