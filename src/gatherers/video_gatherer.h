// The video gatherer.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class VideoGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x10203046;

    VideoGatherer();
    ~VideoGatherer() = default;
};
