#include "bagfile/bag_heal.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace bagheal {

namespace {

// Described byte ranges [start, end), no two overlapping, keyed by start.
class Described {
public:
    // The range that [start, end) overlaps, or null.
    const std::pair<const uint64_t, uint64_t>* Overlap(uint64_t start, uint64_t end) const {
        auto it = ranges_.lower_bound(end);  // first range starting at or after end: no overlap there
        if (it == ranges_.begin()) return nullptr;
        --it;
        return it->second > start ? &*it : nullptr;
    }
    void Add(uint64_t start, uint64_t end) { ranges_[start] = end; }
    const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

private:
    std::map<uint64_t, uint64_t> ranges_;
};

struct Where {
    size_t block;
    uint32_t slot;
};

std::string At(const Chain& c, Where w) {
    return "block " + std::to_string(c.places[w.block]) + " slot " + std::to_string(w.slot);
}

std::string Range(uint32_t offset, uint32_t length) {
    return std::to_string(offset) + "+" + std::to_string(length);
}

uint8_t* EntryAt(Chain* c, Where w) { return c->blocks[w.block].data() + bagformat::EntryPos(w.slot); }

void Note(std::vector<std::string>* notes, std::string text) {
    if (notes != nullptr) notes->push_back(std::move(text));
}

}  // namespace

bool BlocksOverlap(const std::vector<uint32_t>& places, uint32_t blockSize) {
    std::vector<uint32_t> sorted(places);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (uint64_t{sorted[i - 1]} + blockSize > sorted[i]) return true;
    }
    return false;
}

bool Heal(Chain* c, std::vector<std::string>* notes) {
    const uint32_t n = c->entriesPerBlock;
    const uint32_t blockSize = bagformat::BlockSize(n);
    const uint64_t start = uint64_t{c->base} + bagformat::kHeaderSize;
    bool changed = false;

    Described described;
    described.Add(c->base, start);
    for (uint32_t place : c->places) described.Add(place, uint64_t{place} + blockSize);

    // Who described a range first, to name twins; where each live key stands first.
    std::map<uint64_t, Where> owner;
    std::map<uint32_t, Where> firstOfKey;
    for (int pass = 0; pass < 2; ++pass) {
        const bool live = pass == 0;
        for (size_t b = 0; b < c->blocks.size(); ++b) {
            for (uint32_t i = 0; i < n; ++i) {
                Where w{b, i};
                uint8_t* e = EntryAt(c, w);
                uint32_t key = GetU32(e + bagformat::kEntryKey);
                uint32_t offset = GetU32(e + bagformat::kEntryOffset);
                uint32_t length = GetU32(e + bagformat::kEntryLength);
                if ((key != kNoKey) != live || (!live && offset == 0)) continue;
                const uint64_t end = uint64_t{offset} + length;
                std::string why;
                // A key stored twice: lookups find the first, and deleting it would bring the other
                // back. The later one goes, and its bytes become free space below.
                const auto seen = live && offset != 0 ? firstOfKey.find(key) : firstOfKey.end();
                if (seen != firstOfKey.end()) {
                    why = "key stored earlier at " + At(*c, seen->second);
                } else if (length == 0) {
                    if (live && offset != 0) firstOfKey.emplace(key, w);
                    continue;
                } else if (offset < start || end > c->fileSize) {
                    why = "outside the file";
                } else if (const auto* hit = described.Overlap(offset, end)) {
                    auto first = owner.find(hit->first);
                    if (hit->first == offset && hit->second == end && first != owner.end()) {
                        why = "a twin of " + At(*c, first->second);
                    } else {
                        why = "over bytes already described";
                    }
                } else {
                    described.Add(offset, end);
                    owner[offset] = w;
                    if (live) firstOfKey.emplace(key, w);
                    continue;
                }
                Note(notes, At(*c, w) + ": " + (live ? "key " + std::to_string(key) : std::string("free extent")) +
                                " at " + Range(offset, length) + " dropped: " + why);
                PutU32(e, bagformat::kEntryKey, kNoKey);
                PutU32(e, bagformat::kEntryOffset, 0);
                PutU32(e, bagformat::kEntryLength, 0);
                changed = true;
            }
        }
    }

    // What nothing describes, from the end of the header to the end of the file.
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t covered = start;
    for (const auto& r : described.ranges()) {
        if (r.second <= start) continue;
        if (r.first > covered) gaps.emplace_back(covered, std::min<uint64_t>(r.first, c->fileSize));
        covered = std::max(covered, r.second);
    }
    if (covered < c->fileSize) gaps.emplace_back(covered, c->fileSize);

    size_t slotBlock = 0;
    uint32_t slot = 0;
    auto nextEmpty = [&](Where* w) {
        for (; slotBlock < c->blocks.size(); ++slotBlock, slot = 0) {
            for (; slot < n; ++slot) {
                const uint8_t* e = EntryAt(c, {slotBlock, slot});
                if (GetU32(e + bagformat::kEntryKey) == kNoKey && GetU32(e + bagformat::kEntryOffset) == 0 &&
                    GetU32(e + bagformat::kEntryLength) == 0) {
                    *w = {slotBlock, slot++};
                    return true;
                }
            }
        }
        return false;
    };
    for (size_t g = 0; g < gaps.size(); ++g) {
        if (gaps[g].second <= gaps[g].first || gaps[g].first >= UINT32_MAX) continue;
        gaps[g].second = std::min<uint64_t>(gaps[g].second, UINT32_MAX);
        Where w{};
        if (!nextEmpty(&w)) {
            // A new block: in the first undescribed space that holds it, else at the end of the file.
            uint64_t at = 0;
            for (size_t h = g; h < gaps.size() && at == 0; ++h) {
                if (gaps[h].second - gaps[h].first >= blockSize) {
                    at = gaps[h].first;
                    gaps[h].first += blockSize;
                }
            }
            if (at == 0) {
                at = c->fileSize;
                if (at + blockSize > UINT32_MAX) return changed;
                c->fileSize = at + blockSize;
            }
            PutU32(c->blocks.back().data(), 0, static_cast<uint32_t>(at));
            std::vector<uint8_t> block(blockSize);
            PutU32(block.data(), 0, 0);
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t* e = block.data() + bagformat::EntryPos(i);
                PutU32(e, bagformat::kEntryKey, kNoKey);
                PutU32(e, bagformat::kEntryOffset, 0);
                PutU32(e, bagformat::kEntryLength, 0);
            }
            c->places.push_back(static_cast<uint32_t>(at));
            c->blocks.push_back(std::move(block));
            Note(notes, "new index block at " + std::to_string(at) + " for free extents");
            changed = true;
            --g;  // the gap may have shrunk; place it again
            continue;
        }
        const uint64_t length = gaps[g].second - gaps[g].first;
        uint8_t* e = EntryAt(c, w);
        PutU32(e, bagformat::kEntryOffset, static_cast<uint32_t>(gaps[g].first));
        PutU32(e, bagformat::kEntryLength, static_cast<uint32_t>(length));
        Note(notes, At(*c, w) + ": free extent at " +
                        Range(static_cast<uint32_t>(gaps[g].first), static_cast<uint32_t>(length)) +
                        " for bytes no entry described");
        changed = true;
    }
    return changed;
}

}  // namespace bagheal
