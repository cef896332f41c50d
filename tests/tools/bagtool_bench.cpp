// How bagtool's dump of a key index grows with its entries: the record read, checked and listed by its
// links, which are shuffled so that the list order is none of the stored one. make bench-bagtool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "bag_decode.h"
#include "key_index_record.h"
#include "le_bytes.h"

namespace {

// A bag of one class-20 key index of n entries whose links run in a shuffled order.
Bytes KeyIndexBag(uint32_t n) {
    std::vector<uint16_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<uint16_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(n));
    const Bytes record = KeyIndexRecord(order);
    Bytes b;
    for (uint32_t v : {kDmiSignature, 0xFE348911u, 1u, 16u, 0u, 0x0014FFFFu, 32u, static_cast<uint32_t>(record.size())}) {
        Append32(b, v);
    }
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

void KeyIndexDump(benchmark::State& state) {
    const Bytes file = KeyIndexBag(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        const BagPicture picture = ReadBag(file, kDmiSignature);
        size_t listed = 0;
        for (const BagEntry& e : picture.entries) {
            if (e.state != EntryState::kLive) continue;
            const Json r = DecodeRecord(e, file, false);
            benchmark::DoNotOptimize(r);
            ForEachKeyIndexEntry(file.data() + e.offset, [&listed](const Json&) { ++listed; });
        }
        if (listed != static_cast<size_t>(state.range(0))) state.SkipWithError("not every entry was listed");
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(KeyIndexDump)->RangeMultiplier(2)->Range(8192, 65535)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
