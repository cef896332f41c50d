#include "bagfile/bag_index_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace {

struct EntryView {
    uint32_t key, offset, length;
    bool Live() const { return key != kNoKey && offset != 0; }
    bool Free() const { return key == kNoKey && offset != 0; }
    bool Empty() const { return key == kNoKey && offset == 0; }
};

EntryView At(const uint8_t* block, uint32_t i) {
    const uint8_t* e = block + bagformat::EntryPos(i);
    return {GetU32(e + bagformat::kEntryKey), GetU32(e + bagformat::kEntryOffset), GetU32(e + bagformat::kEntryLength)};
}

}  // namespace

void IndexCache::Append(uint32_t offset, const uint8_t* bytes) {
    const uint32_t j = Blocks();
    bytes_.insert(bytes_.end(), bytes, bytes + blockSize_);
    places_.push_back(offset);
    byOffset_[offset] = j;
    if (bulk_) return;
    if (Blocks() > capacity_) Grow();
    AddKeys(j, Block(j));
    Refresh(j);
}

void IndexCache::SetBlock(uint32_t j, const uint8_t* bytes) {
    uint8_t* at = bytes_.data() + static_cast<size_t>(j) * blockSize_;
    if (bulk_) {
        std::memcpy(at, bytes, blockSize_);
        return;
    }
    // A block written back as it was changes no lookup.
    if (std::memcmp(at, bytes, blockSize_) == 0) return;
    // The old bytes go to a buffer kept from call to call: a store writes a block several times per
    // operation, and an allocation each time costs more than the rest of this.
    scratch_.resize(blockSize_);
    const uint8_t* old = scratch_.data();
    std::memcpy(scratch_.data(), at, blockSize_);
    std::memcpy(at, bytes, blockSize_);
    // Removals first, against the new bytes, then the new entries; entries whose bytes are the same
    // change nothing.
    const uint64_t base = uint64_t{j} * n_;
    auto same = [&](uint32_t i) {
        const size_t p = bagformat::EntryPos(i);
        return std::memcmp(old + p, at + p, bagformat::kEntrySize) == 0;
    };
    for (uint32_t i = 0; i < n_; ++i) {
        if (same(i)) continue;
        EntryView was = At(old, i), now = At(at, i);
        if (was.Live() && (was.key != now.key || !now.Live())) RemoveKey(was.key, base + i);
    }
    for (uint32_t i = 0; i < n_; ++i) {
        if (same(i)) continue;
        EntryView was = At(old, i), now = At(at, i);
        if (now.Live() && (was.key != now.key || !was.Live())) AddKey(now.key, base + i);
    }
    Refresh(j);
}

void IndexCache::TruncateAfter(uint32_t j) {
    const uint32_t keep = j + 1;
    if (keep >= Blocks()) return;
    const uint32_t blocks = Blocks();
    // The dropped blocks leave first, so that a key found twice looks for its next match among the kept.
    std::vector<uint8_t> dropped(bytes_.begin() + static_cast<size_t>(keep) * blockSize_, bytes_.end());
    for (uint32_t b = keep; b < blocks; ++b) byOffset_.erase(places_[b]);
    places_.resize(keep);
    bytes_.resize(static_cast<size_t>(keep) * blockSize_);
    if (bulk_) return;
    for (uint32_t b = keep; b < blocks; ++b) {
        const uint8_t* block = dropped.data() + static_cast<size_t>(b - keep) * blockSize_;
        for (uint32_t i = 0; i < n_; ++i) {
            EntryView e = At(block, i);
            if (e.Live()) RemoveKey(e.key, uint64_t{b} * n_ + i);
        }
        tree_[capacity_ + b] = Summary();
    }
    for (uint32_t i = capacity_; i-- > 1;) {
        tree_[i].freeMax = std::max(tree_[2 * i].freeMax, tree_[2 * i + 1].freeMax);
        tree_[i].empties = tree_[2 * i].empties + tree_[2 * i + 1].empties;
    }
}

void IndexCache::EndBulk() {
    bulk_ = false;
    keys_.Clear();
    capacity_ = 0;
    tree_.clear();
    Grow();
    for (uint32_t j = 0; j < Blocks(); ++j) AddKeys(j, Block(j));
}

int64_t IndexCache::IndexOf(uint32_t offset) const {
    auto it = byOffset_.find(offset);
    return it == byOffset_.end() ? -1 : static_cast<int64_t>(it->second);
}

bool IndexCache::Overlaps(uint32_t offset, uint64_t count) const {
    if (count == 0) return false;
    const uint64_t end = uint64_t{offset} + count;
    auto it = byOffset_.lower_bound(offset);
    if (it != byOffset_.end() && it->first < end) return true;
    return it != byOffset_.begin() && uint64_t{std::prev(it)->first} + blockSize_ > offset;
}

uint64_t IndexCache::FirstLive(uint32_t key) const {
    const KeyTable::Slot* slot = keys_.Find(key);
    return slot == nullptr || slot->first == UINT32_MAX ? kNone : slot->first;
}

template <typename Test>
uint32_t IndexCache::NextBlock(uint32_t j, Test test) const {
    if (j >= Blocks()) return Blocks();
    uint32_t i = j + capacity_;
    if (!test(tree_[i])) {
        for (;;) {
            while (i > 1 && (i & 1) != 0) i >>= 1;
            if (i <= 1) return Blocks();
            ++i;
            if (test(tree_[i])) break;
        }
        while (i < capacity_) {
            i *= 2;
            if (!test(tree_[i])) ++i;
        }
    }
    return std::min(i - capacity_, Blocks());
}

uint64_t IndexCache::NextFree(uint64_t from, uint32_t length) const {
    const uint64_t want = uint64_t{length} + 1;
    uint32_t j = static_cast<uint32_t>(from / n_);
    uint32_t i = static_cast<uint32_t>(from % n_);
    while (j < Blocks()) {
        if (tree_[capacity_ + j].freeMax >= want) {
            for (; i < n_; ++i) {
                EntryView e = At(Block(j), i);
                if (e.Free() && e.length >= length) return uint64_t{j} * n_ + i;
            }
        }
        j = NextBlock(j + 1, [want](const Summary& s) { return s.freeMax >= want; });
        i = 0;
    }
    return kNone;
}

uint64_t IndexCache::NextEmpty(uint64_t from) const {
    uint32_t j = static_cast<uint32_t>(from / n_);
    uint32_t i = static_cast<uint32_t>(from % n_);
    while (j < Blocks()) {
        if (tree_[capacity_ + j].empties != 0) {
            for (; i < n_; ++i) {
                if (At(Block(j), i).Empty()) return uint64_t{j} * n_ + i;
            }
        }
        j = NextBlock(j + 1, [](const Summary& s) { return s.empties != 0; });
        i = 0;
    }
    return kNone;
}

bool IndexCache::Settled(uint64_t start, uint64_t fileSize) const {
    const uint32_t blocks = Blocks();
    if (blocks == 0) return false;
    const uint64_t total = uint64_t{blocks} * n_;
    std::vector<std::pair<uint64_t, uint64_t>> described;
    described.reserve(static_cast<size_t>(blocks + total));
    // The highest byte in use that a cut of the free tail would have to leave.
    uint64_t inUse = 0;
    for (uint32_t place : places_) {
        const uint64_t end = uint64_t{place} + blockSize_;
        if (place < start || end > fileSize) return false;
        described.emplace_back(place, end);
        inUse = std::max(inUse, end);
    }
    EntryView previous{};
    uint32_t empties = 0;
    bool haveFree = false;
    uint64_t freeOffset = 0, freeLength = 0;
    for (uint64_t p = 0; p < total; ++p) {
        const EntryView e = At(Block(static_cast<uint32_t>(p / n_)), static_cast<uint32_t>(p % n_));
        if (p > 0 && bagformat::SortsBefore(e.key, e.offset, previous.key, previous.offset)) return false;
        previous = e;
        if (e.length == 0) {
            // More than a block's worth of entries without bytes gives a block back.
            if (e.key == kNoKey && ++empties > n_) return false;
            continue;
        }
        // Bytes under no key and at no offset: left to the full plan.
        if (e.key == kNoKey && e.offset == 0) return false;
        const uint64_t end = uint64_t{e.offset} + e.length;
        if (e.offset < start || end > fileSize) return false;
        described.emplace_back(e.offset, end);
        if (e.key != kNoKey) {
            inUse = std::max(inUse, end);
            continue;
        }
        if (haveFree && freeOffset + freeLength == e.offset && freeLength + e.length <= UINT32_MAX) return false;
        haveFree = true;
        freeOffset = e.offset;
        freeLength = e.length;
    }
    if (haveFree && freeOffset + freeLength >= fileSize && freeOffset >= inUse) return false;
    std::sort(described.begin(), described.end());
    uint64_t covered = start;
    for (const auto& r : described) {
        if (r.first != covered) return false;
        covered = r.second;
    }
    return covered == fileSize;
}

size_t IndexCache::MemoryUse() const {
    // A tree node as the standard library lays it out: three links and a colour beside its value.
    return places_.capacity() * sizeof(uint32_t) + bytes_.capacity() + scratch_.capacity() +
           tree_.capacity() * sizeof(Summary) +
           byOffset_.size() * (4 * sizeof(void*) + 2 * sizeof(uint32_t)) + keys_.Bytes();
}

IndexCache::Summary IndexCache::Summarise(const uint8_t* block) const {
    Summary s;
    for (uint32_t i = 0; i < n_; ++i) {
        EntryView e = At(block, i);
        if (e.Free()) s.freeMax = std::max(s.freeMax, uint64_t{e.length} + 1);
        if (e.Empty()) ++s.empties;
    }
    return s;
}

void IndexCache::Refresh(uint32_t j) {
    uint32_t i = capacity_ + j;
    tree_[i] = Summarise(Block(j));
    for (i >>= 1; i >= 1; i >>= 1) {
        tree_[i].freeMax = std::max(tree_[2 * i].freeMax, tree_[2 * i + 1].freeMax);
        tree_[i].empties = tree_[2 * i].empties + tree_[2 * i + 1].empties;
    }
}

// Makes room for every block in the tree and sums it up afresh.
void IndexCache::Grow() {
    uint32_t capacity = std::max<uint32_t>(capacity_, 1);
    while (capacity < Blocks()) capacity *= 2;
    std::vector<Summary> tree(2 * static_cast<size_t>(capacity));
    for (uint32_t j = 0; j < Blocks(); ++j) tree[capacity + j] = Summarise(Block(j));
    for (uint32_t i = capacity; i-- > 1;) {
        tree[i].freeMax = std::max(tree[2 * i].freeMax, tree[2 * i + 1].freeMax);
        tree[i].empties = tree[2 * i].empties + tree[2 * i + 1].empties;
    }
    tree_.swap(tree);
    capacity_ = capacity;
}

void IndexCache::AddKeys(uint32_t j, const uint8_t* block) {
    for (uint32_t i = 0; i < n_; ++i) {
        EntryView e = At(block, i);
        if (e.Live()) AddKey(e.key, uint64_t{j} * n_ + i);
    }
}

void IndexCache::AddKey(uint32_t key, uint64_t position) {
    KeyTable::Slot& slot = keys_.Insert(key);
    const uint32_t p = static_cast<uint32_t>(position);
    slot.first = slot.count == 0 ? p : std::min(slot.first, p);
    ++slot.count;
}

void IndexCache::RemoveKey(uint32_t key, uint64_t position) {
    KeyTable::Slot* slot = keys_.Find(key);
    if (slot == nullptr) return;
    if (--slot->count == 0) {
        keys_.Erase(slot);
        return;
    }
    // The same key twice in the chain (a file another writer left so): the next one is looked up.
    if (slot->first == position) {
        uint64_t next = ScanForKey(key);
        slot->first = next == kNone ? UINT32_MAX : static_cast<uint32_t>(next);
    }
}

uint64_t IndexCache::ScanForKey(uint32_t key) const {
    for (uint32_t j = 0; j < Blocks(); ++j) {
        for (uint32_t i = 0; i < n_; ++i) {
            EntryView e = At(Block(j), i);
            if (e.Live() && e.key == key) return uint64_t{j} * n_ + i;
        }
    }
    return kNone;
}

// ---- the key table ----

const IndexCache::KeyTable::Slot* IndexCache::KeyTable::Find(uint32_t key) const {
    if (used_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & (slots_.size() - 1)) {
        const Slot& s = slots_[i];
        if (s.count == 0) return nullptr;
        if (s.key == key) return &s;
    }
}

IndexCache::KeyTable::Slot* IndexCache::KeyTable::Find(uint32_t key) {
    return const_cast<Slot*>(static_cast<const KeyTable*>(this)->Find(key));
}

IndexCache::KeyTable::Slot& IndexCache::KeyTable::Insert(uint32_t key) {
    // One probe run finds the key or the free slot where it would go; only a table that must grow
    // first is probed again.
    size_t i = 0;
    if (!slots_.empty()) {
        for (i = Home(key); slots_[i].count != 0; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) return slots_[i];
        }
    }
    if (4 * (used_ + 1) > 3 * slots_.size()) {
        Rehash(std::max<size_t>(16, 2 * slots_.size()));
        i = Home(key);
        while (slots_[i].count != 0) i = (i + 1) & (slots_.size() - 1);
    }
    ++used_;
    slots_[i] = Slot{key, 0, 0};
    return slots_[i];
}

// Backward shift: later slots of the same probe run move up, so that no lookup stops short.
void IndexCache::KeyTable::Erase(Slot* slot) {
    const size_t mask = slots_.size() - 1;
    size_t hole = static_cast<size_t>(slot - slots_.data());
    for (size_t i = (hole + 1) & mask; slots_[i].count != 0; i = (i + 1) & mask) {
        size_t home = Home(slots_[i].key);
        // Stays unless its home lies cyclically outside (hole, i].
        bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole].count = 0;
    --used_;
}

void IndexCache::KeyTable::Clear() {
    for (Slot& s : slots_) s.count = 0;
    used_ = 0;
}

void IndexCache::KeyTable::Rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{0, 0, 0});
    old.swap(slots_);
    uint32_t bits = 0;
    while ((size_t{1} << bits) < capacity) ++bits;
    shift_ = 32 - bits;
    for (const Slot& s : old) {
        if (s.count == 0) continue;
        size_t i = Home(s.key);
        while (slots_[i].count != 0) i = (i + 1) & (capacity - 1);
        slots_[i] = s;
    }
}
