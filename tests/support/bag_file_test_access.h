// The store's chain steps that tests drive one at a time (a search from a rewind, a block read that
// meets a failing call), which the store keeps private.
#ifndef ZERV_TESTS_SUPPORT_BAG_FILE_TEST_ACCESS_H_
#define ZERV_TESTS_SUPPORT_BAG_FILE_TEST_ACCESS_H_

#include <cstdint>

#include "bagfile/bag_file.h"

struct BagFileTestAccess {
    static int ReadBlock(BagFile& bag, uint32_t offset) { return bag.ReadBlock(offset); }
    static int Rewind(BagFile& bag) { return bag.Rewind(); }
    static int Search(BagFile& bag, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                      uint32_t minimumLength) {
        return bag.Search(keyLow, keyHigh, offsetLow, offsetHigh, minimumLength);
    }
};

#endif  // ZERV_TESTS_SUPPORT_BAG_FILE_TEST_ACCESS_H_
