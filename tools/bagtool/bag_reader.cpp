/*
 * Turns the bytes of a bag file into a BagPicture and lists what is wrong with them, testing
 * offsets, lengths and counts before reading through them. ReadBag drives the work in a fixed
 * order: header, block chain, entries with their records, key index links, then the space map. The
 * stages share one BagPicture, to which they add their findings, and the link check depends on the
 * live keys and overlap marks that the entry check leaves behind. SpaceMap and the two record
 * checks can also be called on their own.
 */
#include "bag_reader.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "bagfile/bag_format.h"
#include "dmi/dmi_attribute.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_key_index.h"
#include "le_bytes.h"

namespace {

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

// The subtraction runs only once offset <= size holds, so it cannot wrap as offset + length might.
// With size 100, offset 90 and length 20 the test is 20 <= 10 and fails; length 0 at offset 100
// passes.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// What is wrong with an attribute's value for its data type, "" when it is sound. Types the
// gatherers never write are taken as they are.
std::string ValueProblem(const uint8_t* a, uint32_t size) {
    // Needs size to be at least kOverhead, which CheckGroup tests first. Types 1, 3 and 5 must
    // hold exactly four value bytes and type 6 eight; type 8 carries its own count and is judged
    // by that.
    const uint32_t type = Load16(a + dmiattr::kDataType);
    uint32_t expected = 0;
    if (type == 1 || type == 3 || type == 5) {
        expected = dmiattr::kOverhead + 4;
    } else if (type == 6) {
        expected = dmiattr::kOverhead + 8;
    } else if (type == 8) {
        const uint32_t valueLength = size - dmiattr::kOverhead;
        if (valueLength < 6) {
            return "is a string of " + std::to_string(size) + " bytes, too short for its count";
        }
        const uint32_t count = Load32(a + dmiattr::kValue);
        // A string's value takes its 4-byte count, the characters and two more bytes, so 5
        // characters need a valueLength of 11. The first comparison catches a count near 2^32, for
        // which count + 6 would wrap to a small number.
        if (count > valueLength - 6 || count + 6 != valueLength) {
            return "counts " + std::to_string(count) + " characters in a string record of " + std::to_string(size) +
                   " bytes";
        }
        return "";
    } else {
        return "";
    }
    if (size != expected) {
        return "of type " + std::to_string(type) + " has length " + std::to_string(size) + ", expected " +
               std::to_string(expected);
    }
    return "";
}

// Steps through the attributes by their own lengths. Layout problems go to out and end the walk
// once the next attribute cannot be located; value problems go to content, which may be null when
// the caller does not want them.
void CheckGroup(uint32_t key, const uint8_t* data, uint32_t length, std::vector<std::string>& out,
                std::vector<std::string>* content) {
    if (length < dmigroup::kHeaderSize) {
        out.push_back("group record shorter than its 12-byte header");
        return;
    }
    if (Load32(data + dmigroup::kRecordKey) != key) {
        out.push_back("group record's first word " + Hex(Load32(data)) + " is not its key");
    }
    const uint32_t count = Load32(data + dmigroup::kAttributeCount);
    uint64_t offset = dmigroup::kHeaderSize;
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
        // offset never passes length, because each size was tested against the bytes left, so the
        // difference cannot wrap. This also stops a huge count as soon as the record runs out.
        if (length - offset < dmiattr::kOverhead) {
            out.push_back("attribute " + std::to_string(i) + " of " + std::to_string(count) + " runs past the record");
            return;
        }
        const uint32_t id = Load32(data + offset + dmiattr::kId);
        const uint32_t size = Load32(data + offset + dmiattr::kRecordLength);
        // The lower bound makes each step move forward and guarantees the bytes that ValueProblem
        // reads before it looks at the value.
        if (size < dmiattr::kOverhead || size > length - offset) {
            out.push_back("attribute " + std::to_string(id) + " has length " + std::to_string(size) +
                          " that does not fit the record");
            return;
        }
        if (!ids.insert(id).second) {
            out.push_back("attribute " + std::to_string(id) + " stored twice");
        }
        const std::string bad = ValueProblem(data + offset, size);
        if (content && !bad.empty()) {
            content->push_back("attribute " + std::to_string(id) + " " + bad);
        }
        offset += size;
    }
    if (offset != length) {
        out.push_back(std::to_string(length - offset) + " bytes behind the counted attributes");
    }
}

void CheckIndex(const uint8_t* data, uint32_t length, std::vector<std::string>& out) {
    if (length < dmikey::kHeaderSize) {
        out.push_back("key index shorter than its 8-byte header");
        return;
    }
    const uint32_t count = Load32(data + dmikey::kEntryCount);
    // The product is taken in 64 bits so that a large count cannot wrap into a matching length.
    // Returning on a mismatch keeps the loop below inside the record.
    if (static_cast<uint64_t>(count) * dmikey::kEntrySize + dmikey::kHeaderSize != length) {
        out.push_back("key index of " + std::to_string(length) + " bytes counts " + std::to_string(count) + " entries");
        return;
    }
    std::set<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data + dmikey::kHeaderSize + i * dmikey::kEntrySize;
        const uint32_t keyValue = Load16(e);
        if (!keys.insert(keyValue).second) {
            out.push_back("key value " + std::to_string(keyValue) + " listed twice");
        }
    }
}

// A sound key index of a class lists instances that are stored, and its links join its entries in one
// chain from the first to the last.
void CheckIndexLinks(BagPicture& p, const std::vector<uint8_t>& file, const std::map<uint32_t, int>& liveKeys) {
    for (const BagEntry& e : p.entries) {
        // CheckEntries must have run, since it sets overlapsEarlier. A low key half of 0xFFFF
        // marks a key index, and the extent is tested again before its bytes are read.
        if (e.state != EntryState::kLive || e.overlapsEarlier || (e.key & 0xFFFF) != 0xFFFF || e.offset == 0 ||
            !Inside(e.offset, e.length, file.size())) {
            continue;
        }
        const uint8_t* data = file.data() + e.offset;
        std::vector<std::string> own;
        CheckIndex(data, e.length, own);
        // CheckEntries has already reported these structural problems, so the index is passed over
        // rather than reported twice.
        if (!own.empty()) {
            continue;
        }
        const uint32_t groupClass = e.key >> 16;
        const uint32_t count = Load32(data + dmikey::kEntryCount);
        std::set<uint32_t> keyValues;
        for (uint32_t i = 0; i < count; ++i) {
            keyValues.insert(Load16(data + dmikey::kHeaderSize + i * dmikey::kEntrySize));
        }
        const std::string name = "key index " + Hex(e.key);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* en = data + dmikey::kHeaderSize + i * dmikey::kEntrySize;
            const uint32_t keyValue = Load16(en);
            const uint32_t instance = Load16(en + 2);
            // A record key has the class in its upper half: class 2, instance 5 is looked up as
            // 0x00020005. liveKeys also holds records that overlap others or have a damaged
            // layout, so those count as present.
            if (liveKeys.find(groupClass << 16 | instance) == liveKeys.end()) {
                p.AddContentProblem(name + ": key value " + std::to_string(keyValue) + " names instance " +
                                     std::to_string(instance) + ", which has no record");
            }
            for (const uint32_t link : {Load16(en + 4), Load16(en + 6)}) {
                if (link != dmikey::kNone && keyValues.count(link) == 0) {
                    p.AddContentProblem(name + ": key value " + std::to_string(keyValue) + " links to key value " +
                                         std::to_string(link) + ", which it does not list");
                }
            }
        }
        for (const uint32_t end : {Load16(data + dmikey::kFirstKeyValue), Load16(data + dmikey::kLastKeyValue)}) {
            // An empty index must have kNone at both ends, a filled one a listed key value at
            // both. With 3 entries, an end of kNone fails the first test and an end that is set
            // but not listed fails the second. The break limits this to one message per index.
            if ((count == 0) != (end == dmikey::kNone) || (end != dmikey::kNone && keyValues.count(end) == 0)) {
                p.AddContentProblem(name + ": its first or last key value " + std::to_string(end) +
                                     " is not one of its " + std::to_string(count) + " entries");
                break;
            }
        }
    }
}

}  // namespace

std::vector<std::string> RecordProblems(uint32_t key, const uint8_t* data, uint32_t length) {
    std::vector<std::string> out;
    if ((key & 0xFFFF) == 0xFFFF) {
        CheckIndex(data, length, out);
    } else {
        CheckGroup(key, data, length, out, nullptr);
    }
    return out;
}

std::vector<std::string> RecordContentProblems(uint32_t key, const uint8_t* data, uint32_t length) {
    std::vector<std::string> structure, content;
    // Runs the same walk as RecordProblems but drops the structural messages. Attributes ahead of
    // a break in the layout are still judged; a key index gives an empty list, its links being
    // tested in CheckIndexLinks.
    if ((key & 0xFFFF) != 0xFFFF) {
        CheckGroup(key, data, length, structure, &content);
    }
    return content;
}

namespace {

// The header's words into p; false when the entry count leaves no chain to walk.
bool ReadHeader(BagPicture& p, const std::vector<uint8_t>& file, uint32_t expectedSignature) {
    // The caller must have made sure that the file holds kHeaderSize bytes. headerRead makes
    // SpaceMap describe the header even when its words turn out wrong.
    p.headerRead = true;
    p.signature = Load32(file.data() + bagformat::kHeaderSignature);
    p.magic = Load32(file.data() + bagformat::kHeaderMagic);
    p.entriesPerBlock = Load32(file.data() + bagformat::kHeaderEntriesPerBlock);
    p.firstBlockOffset = Load32(file.data() + bagformat::kHeaderFirstBlock);
    // A wrong signature or magic is only noted and the chain is still read, so one damaged word
    // does not hide the rest.
    if (p.signature != expectedSignature) {
        p.AddProblem("signature " + Hex(p.signature) + ", expected " + Hex(expectedSignature));
    }
    if (p.magic != bagformat::kMagic) {
        p.AddProblem("magic " + Hex(p.magic) + ", expected " + Hex(bagformat::kMagic));
    }
    if (p.entriesPerBlock == 0 || p.entriesPerBlock > bagformat::kMaxEntriesPerBlock) {
        p.AddProblem("entries per block " + std::to_string(p.entriesPerBlock) + " cannot be worked with");
        return false;
    }
    return true;
}

// The index chain from the header's first block, each block's entries into p, until the chain ends,
// loops, leaves the file or overlaps a block it read.
void ReadChain(BagPicture& p, const std::vector<uint8_t>& file) {
    const uint64_t blockSize = bagformat::BlockSize(p.entriesPerBlock);
    std::set<uint32_t> visited;
    std::set<uint32_t> readBlocks;
    uint32_t at = p.firstBlockOffset;
    if (at == 0) {
        p.AddProblem("first block offset is 0");
    }
    while (at != 0) {
        // Tested before the overlap, because a block met again would also overlap itself and get
        // that message instead.
        if (!visited.insert(at).second) {
            p.AddProblem("index chain loops back to block " + Hex(at));
            break;
        }
        if (at < bagformat::kHeaderSize || !Inside(at, blockSize, file.size())) {
            p.AddProblem("index block at " + Hex(at) + " lies outside the file");
            break;
        }
        // Blocks of a sound chain never share a byte. Blocks a few bytes apart can chain thousands of
        // times over in a small file, so the walk ends at the first block that overlaps one it read;
        // the blocks read so far never overlap each other, so only the neighbours need looking at.
        const auto behind = readBlocks.lower_bound(at);
        uint32_t overlapped = 0;
        // With blocks of 100 bytes and one read at 500, a block at 450 or at 580 overlaps it,
        // being 50 and 80 bytes away, while one at 600 just clears it. overlapped can use 0 for
        // "none" because accepted blocks start behind the header.
        if (behind != readBlocks.end() && *behind - at < blockSize) {
            overlapped = *behind;
        } else if (behind != readBlocks.begin() && at - *std::prev(behind) < blockSize) {
            overlapped = *std::prev(behind);
        }
        if (overlapped != 0) {
            p.AddProblem("index block at " + Hex(at) + " overlaps index block at " + Hex(overlapped));
            break;
        }
        readBlocks.insert(at);
        const uint8_t* block = file.data() + at;
        const uint32_t next = Load32(block);
        const uint32_t place = static_cast<uint32_t>(p.blocks.size());
        p.blocks.push_back({at, next});
        // A block lies inside the file, so its entries take a bounded multiple of the file's size; a
        // single block of a million slots is then held once, not in a doubled vector.
        if (p.entries.capacity() - p.entries.size() < p.entriesPerBlock) {
            // Growing by at least half keeps a long chain of small blocks from copying the vector
            // at every block: 100 entries at capacity 100 with 10 to come reserve 150, not 110.
            p.entries.reserve(std::max<size_t>(p.entries.size() + p.entriesPerBlock, p.entries.capacity() + p.entries.capacity() / 2));
        }
        for (uint32_t i = 0; i < p.entriesPerBlock; ++i) {
            const uint8_t* e = block + bagformat::EntryPos(i);
            BagEntry entry{place, i, Load32(e), Load32(e + 4), Load32(e + 8), EntryState::kLive};
            if (entry.key == bagformat::kNoKey) {
                entry.state = entry.offset == 0 ? EntryState::kEmpty : EntryState::kFree;
                if (entry.offset == 0 && entry.length != 0) {
                    p.AddProblem("empty slot " + std::to_string(place) + "/" + std::to_string(i) +
                                         " gives a length of " + std::to_string(entry.length));
                }
            }
            p.entries.push_back(entry);
        }
        at = next;
    }

}

// Each entry's extent against the file, each live key once, and each live record's own layout; gives
// the live keys with their counts.
std::map<uint32_t, int> CheckEntries(BagPicture& p, const std::vector<uint8_t>& file) {
    std::map<uint32_t, int> liveKeys;
    // Start and end of the records read so far, which never overlap each other.
    std::map<uint64_t, uint64_t> readRecords;
    for (BagEntry& e : p.entries) {
        if (e.state == EntryState::kEmpty) {
            continue;
        }
        const std::string name = e.state == EntryState::kLive ? "record " + Hex(e.key) : "free extent at " + Hex(e.offset);
        if (e.offset == 0) {
            // Offset 0 is the file's header, which no record or free extent can start at.
            p.AddProblem(name + " (" + std::to_string(e.length) + " bytes) at offset 0, over the file header");
            continue;
        }
        if (!Inside(e.offset, e.length, file.size())) {
            p.AddProblem(name + " (" + std::to_string(e.length) + " bytes at " + Hex(e.offset) +
                                 ") lies outside the file");
            continue;
        }
        if (e.state == EntryState::kLive) {
            // Comparing with 2 reports a key once however often it recurs. Counting comes before
            // the overlap test, so an overlapping record still counts as stored.
            if (++liveKeys[e.key] == 2) {
                p.AddProblem("key " + Hex(e.key) + " stored more than once");
            }
            // The space map names the overlap; the bytes themselves were read as the earlier record.
            const uint64_t end = static_cast<uint64_t>(e.offset) + e.length;
            // Ends are exclusive. With 100 to 200 already read, a record from 150 to 180 overlaps
            // because its predecessor ends at 200, while one starting at 200 is accepted.
            const auto behind = readRecords.lower_bound(e.offset);
            if (e.length != 0 && ((behind != readRecords.end() && behind->first < end) ||
                                  (behind != readRecords.begin() && std::prev(behind)->second > e.offset))) {
                e.overlapsEarlier = true;
                continue;
            }
            // A stored empty span would hide its neighbour: with 100 to 200 and an empty one at
            // 150 in the map, a record at 160 would be compared with the empty one and pass.
            if (e.length != 0) {
                readRecords[e.offset] = end;
            }
            for (const std::string& why : RecordProblems(e.key, file.data() + e.offset, e.length)) {
                p.AddProblem(name + ": " + why);
            }
            for (const std::string& why : RecordContentProblems(e.key, file.data() + e.offset, e.length)) {
                p.AddContentProblem(name + ": " + why);
            }
        }
    }
    return liveKeys;
}

}  // namespace

BagPicture ReadBag(const std::vector<uint8_t>& file, uint32_t expectedSignature) {
    BagPicture p;
    p.fileSize = file.size();
    if (file.size() < bagformat::kHeaderSize) {
        p.AddProblem("file of " + std::to_string(file.size()) + " bytes has no 16-byte header");
        return p;
    }
    if (!ReadHeader(p, file, expectedSignature)) {
        return p;
    }
    ReadChain(p, file);
    // CheckEntries runs first, as the argument, so the live keys and overlap marks are complete
    // when the links are tested.
    CheckIndexLinks(p, file, CheckEntries(p, file));
    // SpaceMap compares regions of all kinds, so it also finds a record lying over an index block,
    // which the stages above do not look for.
    for (const BagRegion& r : SpaceMap(p)) {
        if (r.kind == "overlap") {
            p.AddProblem(r.detail);
        }
    }
    return p;
}

std::vector<BagRegion> SpaceMap(const BagPicture& p) {
    std::vector<BagRegion> described;
    if (p.headerRead) {
        described.push_back({0, bagformat::kHeaderSize, "header", ""});
    }
    const uint64_t blockSize = p.entriesPerBlock ? bagformat::BlockSize(p.entriesPerBlock) : 0;
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        described.push_back({p.blocks[i].offset, blockSize, "block", "index block " + std::to_string(i)});
    }
    for (const BagEntry& e : p.entries) {
        if (e.state == EntryState::kEmpty || e.offset == 0 || !Inside(e.offset, e.length, p.fileSize) || e.length == 0) {
            continue;
        }
        if (e.state == EntryState::kLive) {
            described.push_back({e.offset, e.length, "record", "key " + Hex(e.key)});
        } else {
            described.push_back({e.offset, e.length, "free", "slot " + std::to_string(e.block) + "/" + std::to_string(e.slot)});
        }
    }
    // Regions at the same offset keep the order they were added in: header, blocks, then entries.
    std::stable_sort(described.begin(), described.end(),
                     [](const BagRegion& a, const BagRegion& b) { return a.offset < b.offset; });
    std::vector<BagRegion> map;
    uint64_t reached = 0;
    // reached is the furthest end so far and last the region that set it. last points into
    // described, which no longer changes, and not into map, whose growth could move its elements.
    const BagRegion* last = nullptr;
    for (const BagRegion& r : described) {
        if (r.offset > reached) {
            map.push_back({reached, r.offset - reached, "undescribed", ""});
        } else if (r.offset < reached && last) {
            // After a region from 100 to 200, one from 150 to 300 gives an overlap at 150 of
            // length 50. The region itself is still added in full, so the lengths in the map can
            // add up to more than the file.
            map.push_back({r.offset, std::min(reached, r.offset + r.length) - r.offset, "overlap",
                           r.kind + " " + r.detail + " at " + Hex(r.offset) + " overlaps " + last->kind + " " +
                               last->detail + " at " + Hex(last->offset)});
        }
        map.push_back(r);
        if (r.offset + r.length > reached) {
            reached = r.offset + r.length;
            last = &r;
        }
    }
    if (p.fileSize > reached) {
        map.push_back({reached, p.fileSize - reached, "undescribed", ""});
    }
    return map;
}
