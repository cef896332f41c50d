// A read-only picture of a bag file taken from its bytes: header, index chain, entries, records and
// every structural problem found on the way. The file itself is never opened for writing.
#ifndef ZERV_TOOLS_BAGTOOL_BAG_READER_H_
#define ZERV_TOOLS_BAGTOOL_BAG_READER_H_

#include <cstdint>
#include <string>
#include <vector>

enum class EntryState : uint8_t { kLive, kFree, kEmpty };

struct BagEntry {
    uint32_t block;  // place of its block in the chain
    uint32_t slot;
    uint32_t key;
    uint32_t offset;
    uint32_t length;
    EntryState state;
    // A live record whose bytes overlap those of a record read before it: it is not decoded, since
    // entries naming the same bytes over and over would make a small file cost quadratic time.
    bool overlapsEarlier = false;
};

struct BagBlock {
    uint32_t offset;
    uint32_t next;
};

// A described or undescribed stretch of the file, for the space map.
struct BagRegion {
    uint64_t offset;
    uint64_t length;
    std::string kind;  // header, block, record, free, undescribed
    std::string detail;
};

struct BagPicture {
    uint64_t fileSize = 0;
    bool headerRead = false;
    uint32_t signature = 0, magic = 0, entriesPerBlock = 0, firstBlockOffset = 0;
    std::vector<BagBlock> blocks;
    std::vector<BagEntry> entries;
    // The store's structure and each record's own layout.
    std::vector<std::string> problems;
    // What the records say: value lengths by data type, key index entries that name missing instances
    // or link to entries they do not hold. A store may hold such records soundly; a DMI reader may not.
    std::vector<std::string> contentProblems;
    // Problems found beyond the ones kept: a damaged file can have one per few bytes, and their text
    // would take many times the file's size.
    uint64_t problemsLeftOut = 0;
    static constexpr size_t kProblemsKept = 10000;

    void AddProblem(std::string why) { Keep(problems, std::move(why)); }
    void AddContentProblem(std::string why) { Keep(contentProblems, std::move(why)); }
    uint64_t ProblemCount() const { return problems.size() + contentProblems.size() + problemsLeftOut; }
    std::vector<std::string> AllProblems() const {
        std::vector<std::string> all = problems;
        all.insert(all.end(), contentProblems.begin(), contentProblems.end());
        return all;
    }

private:
    void Keep(std::vector<std::string>& list, std::string why) {
        if (problems.size() + contentProblems.size() < kProblemsKept) {
            list.push_back(std::move(why));
        } else {
            ++problemsLeftOut;
        }
    }
};

// Reads the picture of bytes as a DMI bag (or any bag of the given signature).
BagPicture ReadBag(const std::vector<uint8_t>& file, uint32_t expectedSignature);
// The well-formedness problems of one live record of a DMI bag; empty when it is sound.
std::vector<std::string> RecordProblems(uint32_t key, const uint8_t* data, uint32_t length);
// What the record's values say that their data types forbid; empty when sound.
std::vector<std::string> RecordContentProblems(uint32_t key, const uint8_t* data, uint32_t length);
// The file's space in offset order, gaps and overlaps included.
std::vector<BagRegion> SpaceMap(const BagPicture& picture);

#endif  // ZERV_TOOLS_BAGTOOL_BAG_READER_H_
