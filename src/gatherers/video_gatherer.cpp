#include "gatherers/video_gatherer.h"

VideoGatherer::VideoGatherer() : Gatherer("VideoSubsys", kPacketID) {}
