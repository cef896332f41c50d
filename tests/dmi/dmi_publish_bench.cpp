// Timed scenario: one full DMI publication (keyboard, video, 255 parallel ports as without the driver,
// 2 serial ports, mouse), each gatherer in a store session of its own as SING_FillDMIInfo opens it,
// into a fresh bag and into one that already holds those groups. Beside it, the same number of bare
// write-and-flush pairs on the same file system: the floor that flushing every write sets.
//   dmi_publish_bench [directory] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"
#include "dmi/dmi_publication.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Session(const std::string& path, FaultBagEnv& env, int gatherer) {
    BagFile store(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1, &env);
    switch (gatherer) {
        case 0:
            PublishKeyboardDescription(&store, "Enhanced 101- or 102-key keyboard");
            break;
        case 1:
            PublishVideoGroup(&store, 16u << 20, 16777216, 768, 1024);
            break;
        case 2:
            PublishPortGroups(&store, 255, 2, 0, 0x0001);
            break;
        default:
            PublishMouseGroup(&store, 2, 1, 3);
            break;
    }
}

struct Run {
    double seconds;
    uint64_t flushes, reads, writes, setEnds;
};

Run Publication(const std::string& path, FaultBagEnv& env) {
    env.Reset();
    const Clock::time_point start = Clock::now();
    for (int g = 0; g < 4; ++g) {
        Session(path, env, g);
    }
    return {Seconds(start), env.Count(BagCall::kFlush), env.Count(BagCall::kRead), env.Count(BagCall::kWrite),
            env.Count(BagCall::kSetEnd)};
}

double BareFlushes(const std::string& path, uint64_t count) {
    std::unique_ptr<BagHandle> handle;
    std::filesystem::remove(path);
    if (!BagEnv::Default()->Create(path.c_str(), &handle)) {
        return -1;
    }
    const uint8_t byte = 0x5A;
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        handle->WriteAt(static_cast<uint32_t>(i % 4096), &byte, 1);
        handle->Flush();
    }
    const double seconds = Seconds(start);
    handle.reset();
    std::filesystem::remove(path);
    return seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string bag = (dir / "dmi-bench.bag").string();
    const std::string bare = (dir / "dmi-bench.flush").string();
    FaultBagEnv env;
    std::vector<double> fresh, again, floorFresh, floorAgain;
    Run lastFresh{}, lastAgain{};
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove(bag);
        const Run a = Publication(bag, env);
        const Run b = Publication(bag, env);
        fresh.push_back(a.seconds);
        again.push_back(b.seconds);
        lastFresh = a;
        lastAgain = b;
        floorFresh.push_back(BareFlushes(bare, a.flushes));
        floorAgain.push_back(BareFlushes(bare, b.flushes));
    }
    const uint64_t size = std::filesystem::file_size(bag);
    std::filesystem::remove(bag);
    std::printf("full DMI publication, median of %d rounds (bag of %llu bytes)\n", rounds,
                static_cast<unsigned long long>(size));
    const struct {
        const char* what;
        const std::vector<double>& times;
        const Run& run;
        const std::vector<double>& floor;
    } lines[] = {{"into a fresh bag:       ", fresh, lastFresh, floorFresh},
                 {"into a bag holding them:", again, lastAgain, floorAgain}};
    for (const auto& l : lines) {
        std::printf("  %s %8.1f ms, %6llu flushes (%llu reads, %llu writes, %llu size changes);"
                    " bare write+flush x that many: %8.1f ms\n",
                    l.what, Median(l.times) * 1e3, static_cast<unsigned long long>(l.run.flushes),
                    static_cast<unsigned long long>(l.run.reads), static_cast<unsigned long long>(l.run.writes),
                    static_cast<unsigned long long>(l.run.setEnds), Median(l.floor) * 1e3);
    }
    return 0;
}
