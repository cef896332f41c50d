// The printer gatherer.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class PrinterGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x1020304C;

    PrinterGatherer();
    ~PrinterGatherer() = default;
};
