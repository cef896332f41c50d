// The system information library's two-call protocol for a configuration record, as every gatherer that
// reads one must speak it: one size query with a cell holding 0, then one filling call into a zeroed
// buffer, the cell holding only the low 16 bits of the size the query reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_sinf/fake_sinf_state.h"

// How the library answers the two calls.
struct RecordCase {
    const char* what;
    uint32_t reportedSize;  // what the size query leaves in the cell
    uint32_t recordLength;  // bytes of record the filling call writes
};

inline void ExpectRecordProtocol(const FakeSinfQuery& q, const RecordCase& c) {
    EXPECT_EQ(q.sizeCalls, 1u) << c.what;
    EXPECT_EQ(q.sizeCellIn, 0u) << c.what;
    EXPECT_EQ(q.fillCalls, 1u) << c.what;
    EXPECT_EQ(q.fillCellIn, c.reportedSize & 0xFFFF) << c.what << ": the cell goes back holding the allocated size";
    EXPECT_EQ(q.fillBufferZero, 1u) << c.what;
}
