// The reference model, step by step as the format describes the store. Where it could be shorter by
// being cleverer it is not: its worth is being easy to check against the text.

#include "bag_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr uint32_t kMagic = 0xFE348911;
constexpr uint32_t kNoKey = 0xFFFFFFFF;
constexpr uint32_t kAny = 0xFFFFFFFF;
constexpr uint32_t kCompactEvery = 100;

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

BagModel::BagModel(const Config& config, bool fileExists, Bytes file)
    : config_(config), file_(std::move(file)), exists_(fileExists), newEntriesPerBlock_(config.entriesPerBlock) {
    if (!exists_) file_.clear();
    OpenFile();
    Compact();
}

void BagModel::Reopen() {
    open_ = false;
    cachedBlockOffset_ = 0;
    cursor_ = 0;
    deleteCount_ = 0;
    newEntriesPerBlock_ = config_.entriesPerBlock;
    blockBuffer_.clear();
    OpenFile();
    Compact();
}

// ---- file, header and blocks ----

// A write of nothing moves no end of file, wherever it is aimed: a zero-length record may lie past the
// end once the compaction has cut the free tail it stood at.
void BagModel::WriteAt(uint64_t offset, const uint8_t* data, uint64_t count) {
    if (count == 0) return;
    if (file_.size() < offset + count) file_.resize(size_t(offset + count), 0);
    std::memcpy(file_.data() + offset, data, size_t(count));
}

bool BagModel::OpenFile() {
    if (open_) return true;
    cachedBlockOffset_ = 0;
    const uint64_t base = config_.baseOffset;
    if (!exists_ || file_.empty()) {
        // A missing file, or one that holds nothing yet, is created: header, then one empty block.
        exists_ = true;
        file_.clear();
        entriesPerBlock_ = newEntriesPerBlock_;
        firstBlockOffset_ = config_.baseOffset + 16;
        uint8_t header[16];
        Put32(header, config_.signature);
        Put32(header + 4, kMagic);
        Put32(header + 8, entriesPerBlock_);
        Put32(header + 12, firstBlockOffset_);
        WriteAt(base, header, 16);
        blockSize_ = 4 + 12 * entriesPerBlock_;
        blockBuffer_.assign(blockSize_, 0);
        open_ = true;
        if (!InitBlock(firstBlockOffset_)) return open_ = false;
        return true;
    }
    if (file_.size() < base + 16) return false;
    const uint8_t* h = file_.data() + base;
    if (Get32(h + 4) != kMagic || Get32(h) != config_.signature) return false;
    const uint32_t n = Get32(h + 8);
    const uint32_t first = Get32(h + 12);
    // Values the store cannot work with are refused rather than used.
    if (n == 0 || uint64_t(4) + uint64_t(12) * n > 0xFFFFFFFFu || first == 0 ||
        uint64_t(first) + 4 + uint64_t(12) * n > file_.size())
        return false;
    entriesPerBlock_ = newEntriesPerBlock_ = n;
    firstBlockOffset_ = first;
    blockSize_ = 4 + 12 * n;
    blockBuffer_.assign(blockSize_, 0);
    open_ = true;
    if (!ReadBlock(firstBlockOffset_)) return open_ = false;
    return true;
}

void BagModel::CloseOnFailure() { open_ = false; }

bool BagModel::ReadBlock(uint32_t offset) {
    if (!open_) return false;
    if (offset == cachedBlockOffset_) return true;
    cachedBlockOffset_ = 0;
    if (uint64_t(offset) + blockSize_ > file_.size()) {
        CloseOnFailure();
        return false;
    }
    std::memcpy(blockBuffer_.data(), file_.data() + offset, blockSize_);
    cachedBlockOffset_ = offset;
    return true;
}

bool BagModel::WriteBlock() {
    if (!open_) return false;
    WriteAt(cachedBlockOffset_, blockBuffer_.data(), blockSize_);
    return true;
}

bool BagModel::InitBlock(uint32_t offset) {
    SetLink(0);
    for (uint32_t i = 0; i < entriesPerBlock_; ++i) SetEntry(i, {kNoKey, 0, 0});
    cursor_ = 0;
    cachedBlockOffset_ = offset;
    return WriteBlock();
}

bool BagModel::Rewind() {
    const bool ok = ReadBlock(firstBlockOffset_);
    cursor_ = 0;
    return ok;
}

BagModel::Entry BagModel::EntryAt(uint32_t i) const {
    const uint8_t* p = blockBuffer_.data() + 4 + 12 * i;
    return {Get32(p), Get32(p + 4), Get32(p + 8)};
}

void BagModel::SetEntry(uint32_t i, const Entry& e) {
    uint8_t* p = blockBuffer_.data() + 4 + 12 * i;
    Put32(p, e.key);
    Put32(p + 4, e.offset);
    Put32(p + 8, e.length);
}

uint32_t BagModel::Link() const { return Get32(blockBuffer_.data()); }
void BagModel::SetLink(uint32_t next) { Put32(blockBuffer_.data(), next); }

// A chain cannot hold more blocks than the file has room for; a longer walk has met a loop.
uint32_t BagModel::MaxChainBlocks() const { return uint32_t(file_.size() / blockSize_) + 1; }

// ---- records and space ----

bool BagModel::Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                      uint32_t minimumLength) {
    for (uint32_t walked = 0;; ++walked) {
        for (uint32_t i = cursor_; i < entriesPerBlock_; ++i) {
            const Entry e = EntryAt(i);
            if (e.key >= keyLow && e.key <= keyHigh && e.offset >= offsetLow && e.offset <= offsetHigh &&
                e.length >= minimumLength) {
                cursor_ = i;
                return true;
            }
        }
        const uint32_t next = Link();
        if (next == 0) return false;
        if (walked >= MaxChainBlocks() || !ReadBlock(next)) {
            CloseOnFailure();
            return false;
        }
        cursor_ = 0;
    }
}

uint32_t BagModel::AllocateSpace(uint32_t n) {
    if (!Rewind()) return 0;
    if (Search(kNoKey, kNoKey, 1, kAny, n)) {
        Entry e = EntryAt(cursor_);
        const uint32_t at = e.offset;
        e.offset += n;
        e.length -= n;
        if (e.length == 0) e.offset = 0;
        SetEntry(cursor_, e);
        return WriteBlock() ? at : 0;
    }
    if (!open_) return 0;
    const uint64_t size = file_.size();
    if (size + n > config_.maxFileSize) return 0;
    file_.resize(size_t(size + n), 0);
    return uint32_t(size);
}

int BagModel::Exists(uint32_t key) {
    if (key == kNoKey) return 0;  // Mend M3
    if (!OpenFile() || !Rewind()) return 0;
    return Search(key, key, 1, kAny, 0) ? 1 : 0;
}

int BagModel::Read(uint32_t key, void* buffer, uint32_t* length) {
    if (key == kNoKey || !OpenFile()) return 0;  // Mend M3: refused as a file that cannot be opened is
    if (!Rewind() || !Search(key, key, 1, kAny, 0)) {
        *length = 0;
        return 0;
    }
    const Entry e = EntryAt(cursor_);
    const uint32_t capacity = *length;
    *length = e.length;
    const uint32_t count = std::min(capacity, e.length);
    if (buffer == nullptr) return 1;
    // Reading nothing succeeds wherever it starts, as a read of no bytes at or past the end does.
    if (count > 0 && uint64_t(e.offset) + count > file_.size()) {
        CloseOnFailure();
        return 0;
    }
    if (count > 0) std::memcpy(buffer, file_.data() + e.offset, count);
    return 1;
}

int BagModel::Delete(uint32_t key) {
    if (key == kNoKey) return 0;  // Mend M3
    if (!OpenFile() || !Rewind() || !Search(key, key, 1, kAny, 0)) return 0;
    Entry e = EntryAt(cursor_);
    e.key = kNoKey;
    SetEntry(cursor_, e);
    WriteBlock();
    if (++deleteCount_ == kCompactEvery) {
        deleteCount_ = 0;
        Compact();
    }
    return 1;
}

int BagModel::Write(uint32_t key, const void* data, uint32_t length) {
    if (key == kNoKey || (data == nullptr && length > 0)) return 0;  // Mend M3
    if (!OpenFile()) return 0;
    // Mend M2: a Write that fails leaves what was there before it, also what its Delete and that
    // Delete's compaction did. The block cache is dropped as a failed store's reopen drops it.
    const Bytes fileBefore = file_;
    const uint32_t deleteCountBefore = deleteCount_;
    if (WriteSteps(key, data, length)) return 1;
    file_ = fileBefore;
    deleteCount_ = deleteCountBefore;
    cachedBlockOffset_ = 0;
    open_ = false;
    return 0;
}

bool BagModel::WriteSteps(uint32_t key, const void* data, uint32_t length) {
    Delete(key);
    const uint32_t at = AllocateSpace(length);
    if (at == 0) return false;
    if (!Rewind()) return false;
    if (!Search(kNoKey, kNoKey, 0, 0, 0)) {
        if (!open_) return false;
        const uint32_t block = AllocateSpace(blockSize_);
        if (block == 0) return false;
        for (uint32_t walked = 0; Link() != 0; ++walked)
            if (walked >= MaxChainBlocks() || !ReadBlock(Link())) return false;
        SetLink(block);
        if (!WriteBlock() || !InitBlock(block)) return false;
    }
    SetEntry(cursor_, {key, at, length});
    if (!WriteBlock()) return false;
    WriteAt(at, static_cast<const uint8_t*>(data), length);
    return true;
}

// ---- compaction ----

void BagModel::Compact() {
    if (!OpenFile()) return;
    const uint32_t n = entriesPerBlock_;
    std::vector<Bytes> copies;
    if (!ReadBlock(firstBlockOffset_)) return;
    copies.push_back(blockBuffer_);
    while (Get32(copies.back().data()) != 0) {
        if (copies.size() > MaxChainBlocks() || !ReadBlock(Get32(copies.back().data()))) {
            CloseOnFailure();
            return;
        }
        copies.push_back(blockBuffer_);
    }
    const uint32_t blocks = uint32_t(copies.size());
    const size_t total = size_t(n) * blocks;
    auto at = [&](size_t i) { return copies[i / n].data() + 4 + 12 * (i % n); };
    auto get = [&](size_t i) { return Entry{Get32(at(i)), Get32(at(i) + 4), Get32(at(i) + 8)}; };
    auto set = [&](size_t i, const Entry& e) {
        Put32(at(i), e.key);
        Put32(at(i) + 4, e.offset);
        Put32(at(i) + 8, e.length);
    };
    auto link = [&](uint32_t j) { return Get32(copies[j].data()); };

    // Mend M1: a zero-length free extent describes no byte. Left as it is it counts as empty below but
    // sorts among the free extents, and can push a free extent of nonzero length into a dropped block.
    for (size_t i = 0; i < total; ++i) {
        Entry e = get(i);
        if (e.key == kNoKey && e.offset != 0 && e.length == 0) set(i, {kNoKey, 0, 0});
    }

    // Surplus blocks: every N + 1 empty entries free the last kept block and describe its region.
    uint32_t kept = blocks;
    uint32_t counter = 0;
    for (size_t i = 0; i < total; ++i) {
        const Entry e = get(i);
        if (e.key != kNoKey || e.length != 0) continue;
        if (++counter < n + 1) continue;
        counter = 0;
        --kept;
        set(i, {kNoKey, link(kept - 1), blockSize_});
        Put32(copies[kept - 1].data(), 0);
    }

    // Heap sort over the whole sequence, a max-heap under the entry order, sifted down.
    auto before = [&](size_t a, size_t b) {
        const Entry x = get(a), y = get(b);
        return x.key < y.key || (x.key == y.key && x.offset != 0 && (y.offset == 0 || x.offset < y.offset));
    };
    auto swap = [&](size_t a, size_t b) {
        const Entry x = get(a);
        set(a, get(b));
        set(b, x);
    };
    auto siftDown = [&](size_t root, size_t end) {
        for (size_t child; (child = 2 * root + 1) < end; root = child) {
            if (child + 1 < end && before(child, child + 1)) ++child;
            if (!before(root, child)) return;
            swap(root, child);
        }
    };
    if (total >= 2) {
        for (size_t start = total / 2; start-- > 0;) siftDown(start, total);
        for (size_t end = total - 1; end > 0; --end) {
            swap(0, end);
            siftDown(0, end);
        }
    }

    // Merge free extents that touch, in offset order.
    bool havePrevious = false;
    size_t previous = 0;
    for (size_t i = 0; i < total; ++i) {
        const Entry e = get(i);
        if (e.key != kNoKey || e.length == 0) continue;
        const Entry p = get(previous);
        if (havePrevious && uint64_t(p.offset) + p.length == e.offset) {
            set(previous, {p.key, p.offset, p.length + e.length});
            set(i, {kNoKey, 0, 0});
        } else {
            havePrevious = true;
            previous = i;
        }
    }

    // The last run of free space goes back to the file when nothing follows it.
    if (havePrevious) {
        const Entry p = get(previous);
        if (file_.size() <= uint64_t(p.offset) + p.length) {
            file_.resize(p.offset);
            set(previous, {kNoKey, 0, 0});
        }
    }

    for (uint32_t j = 0; j < kept; ++j) {
        blockBuffer_ = copies[j];
        cachedBlockOffset_ = j == 0 ? firstBlockOffset_ : link(j - 1);
        WriteBlock();
    }
    cachedBlockOffset_ = 0;
    Rewind();
}
