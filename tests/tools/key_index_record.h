// The record of a key index of n entries (key values 0 to n-1) whose links run in the order given, a
// permutation of them, for the tool's tests and benchmark.
#ifndef ZERV_TESTS_TOOLS_KEY_INDEX_RECORD_H_
#define ZERV_TESTS_TOOLS_KEY_INDEX_RECORD_H_

#include <cstdint>
#include <vector>

#include "le_bytes.h"

inline Bytes KeyIndexRecord(const std::vector<uint16_t>& order) {
    const uint32_t n = static_cast<uint32_t>(order.size());
    std::vector<uint16_t> next(n, 0xFFFF), previous(n, 0xFFFF);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        next[order[i]] = order[i + 1];
        previous[order[i + 1]] = order[i];
    }
    Bytes b;
    Append32(b, n);
    Append16(b, order.front());
    Append16(b, order.back());
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t v : {k, 1u, static_cast<uint32_t>(next[k]), static_cast<uint32_t>(previous[k])}) Append16(b, v);
    }
    return b;
}

#endif  // ZERV_TESTS_TOOLS_KEY_INDEX_RECORD_H_
