#include "bagfile/bag_pager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bagfile/bag_journal.h"
#include "platform/little_endian.h"

namespace {

constexpr uint32_t kSector = 512;
// Pages read in one call when one is missing: the whole of a DMI bag, in one read.
constexpr uint32_t kReadAhead = 64;
// Bytes handed to one write of the file.
constexpr size_t kWriteChunk = size_t{1} << 20;

uint32_t CrcOfZeros(size_t count) {
    static const uint8_t zeros[kSector] = {};
    return bagjournal::Crc32(zeros, count);
}

}  // namespace

struct BagPager::Page {
    uint8_t data[kPageSize];
    // While dirty: the committed bytes, when the page lies inside the committed file.
    std::unique_ptr<uint8_t[]> orig;
    bool dirty = false;
    bool changed = false;  // set by the journal's build: some byte differs from the committed one
    uint32_t savedIn = 0;  // the savepoint that holds this page's undo
};

BagPager::BagPager(BagEnv* env) : env_(env) {}

BagPager::~BagPager() = default;

void BagPager::Attach(std::unique_ptr<BagHandle> handle, uint64_t size, const std::string& journalPath, bool newFile) {
    // An operation that opens the file keeps its savepoint: what the open writes is undone with it.
    const bool inSavepoint = inSavepoint_;
    Detach();
    inSavepoint_ = inSavepoint;
    savedLength_ = size;
    handle_ = std::move(handle);
    journalPath_ = journalPath;
    newFile_ = newFile;
    length_ = committed_ = size;
}

void BagPager::Detach() {
    ++generation_;
    // An empty journal goes with the file; one that still carries a commit stays for the next open.
    if (journal_ && journalEmpty_) {
        DropJournal();
    } else {
        journal_.reset();
        journalEmpty_ = true;
    }
    handle_.reset();
    pages_.clear();
    dirty_.clear();
    clean_.clear();
    undo_.clear();
    std::vector<uint8_t>().swap(readBuffer_);
    cleanHead_ = cleanHeld_ = 0;
    inSavepoint_ = false;
    failed_ = false;
    newFile_ = false;
    length_ = committed_ = 0;
}

std::unique_ptr<BagHandle> BagPager::Release() { return std::move(handle_); }

void BagPager::Fail() { failed_ = true; }

// ---- pages ----

BagPager::Page* BagPager::Get(uint32_t index, bool forWrite) {
    if (index < pages_.size() && pages_[index]) return pages_[index].get();
    if (uint64_t{index} * kPageSize < committed_) {
        if (!Load(index)) return nullptr;
        return pages_[index].get();
    }
    if (!forWrite) return nullptr;
    // Past the committed end: a page of zeros that the file does not hold yet.
    try {
        if (index >= pages_.size()) pages_.resize(size_t{index} + 1);
        undo_.reserve(undo_.size() + 1);
        dirty_.reserve(dirty_.size() + 1);
    } catch (...) {
        return nullptr;
    }
    std::unique_ptr<Page> page(new (std::nothrow) Page);
    if (!page) return nullptr;
    std::memset(page->data, 0, kPageSize);
    page->dirty = true;
    if (inSavepoint_) {
        undo_.push_back(Undo{index, nullptr, false, false});
        page->savedIn = savepointId_;
    }
    dirty_.push_back(index);
    pages_[index] = std::move(page);
    return pages_[index].get();
}

bool BagPager::Load(uint32_t index) {
    if (failed_ || !handle_) return false;
    const uint64_t start = uint64_t{index} * kPageSize;
    uint32_t count = 1;
    while (count < kReadAhead && start + uint64_t{count} * kPageSize < committed_ &&
           !(index + count < pages_.size() && pages_[index + count])) {
        ++count;
    }
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} * kPageSize, committed_ - start));
    try {
        if (pages_.size() < size_t{index} + count) pages_.resize(size_t{index} + count);
        if (readBuffer_.size() < bytes) readBuffer_.resize(bytes);
        clean_.reserve(clean_.size() + count);
    } catch (...) {
        return false;
    }
    if (handle_->ReadAt(static_cast<uint32_t>(start), readBuffer_.data(), bytes) != bytes) {
        Fail();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<Page> page(new (std::nothrow) Page);
        if (!page) {
            if (i == 0) return false;
            break;
        }
        const uint32_t at = i * kPageSize;
        const uint32_t n = std::min<uint32_t>(kPageSize, bytes - at);
        std::memcpy(page->data, readBuffer_.data() + at, n);
        std::memset(page->data + n, 0, kPageSize - n);
        pages_[index + i] = std::move(page);
        clean_.push_back(index + i);
        ++cleanHeld_;
    }
    Trim();
    return pages_[index] != nullptr;
}

// Drops the oldest clean pages beyond the cap; the page just loaded is the newest and stays.
void BagPager::Trim() {
    while (cleanHeld_ > kCleanCap && cleanHead_ < clean_.size()) {
        const uint32_t index = clean_[cleanHead_++];
        if (index < pages_.size() && pages_[index] && !pages_[index]->dirty) {
            pages_[index].reset();
            --cleanHeld_;
        }
    }
    if (cleanHead_ > 1024 && cleanHead_ * 2 > clean_.size()) {
        clean_.erase(clean_.begin(), clean_.begin() + static_cast<std::ptrdiff_t>(cleanHead_));
        cleanHead_ = 0;
    }
}

// Before a page changes: its undo for the operation under way, and its committed bytes.
bool BagPager::Touch(Page* page, uint32_t index) {
    if (inSavepoint_ && page->savedIn != savepointId_) {
        std::unique_ptr<uint8_t[]> copy = TakeBuffer();
        if (!copy) return false;
        std::memcpy(copy.get(), page->data, kPageSize);
        try {
            undo_.push_back(Undo{index, std::move(copy), page->dirty, page->orig != nullptr});
        } catch (...) {
            return false;
        }
        page->savedIn = savepointId_;
    }
    if (!page->dirty) {
        if (uint64_t{index} * kPageSize < committed_) {
            page->orig = TakeBuffer();
            if (!page->orig) return false;
            std::memcpy(page->orig.get(), page->data, kPageSize);
        }
        try {
            dirty_.push_back(index);
        } catch (...) {
            GiveBuffer(std::move(page->orig));
            return false;
        }
        page->dirty = true;
        --cleanHeld_;
    }
    return true;
}

// ---- bytes ----

bool BagPager::Read(uint32_t offset, void* out, uint32_t count) {
    if (failed_ || !handle_ || uint64_t{offset} + count > length_) return false;
    uint8_t* to = static_cast<uint8_t*>(out);
    uint64_t at = offset;
    const uint64_t end = uint64_t{offset} + count;
    while (at < end) {
        const uint32_t index = static_cast<uint32_t>(at / kPageSize);
        const uint32_t in = static_cast<uint32_t>(at % kPageSize);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPageSize - in, end - at));
        Page* page = Get(index, false);
        if (page != nullptr) {
            std::memcpy(to, page->data + in, n);
        } else if (failed_ || uint64_t{index} * kPageSize < committed_) {
            return false;
        } else {
            std::memset(to, 0, n);
        }
        to += n;
        at += n;
    }
    return true;
}

const uint8_t* BagPager::View(uint32_t offset, uint32_t count, uint8_t* scratch) {
    if (failed_ || !handle_ || uint64_t{offset} + count > length_) return nullptr;
    const uint32_t in = offset % kPageSize;
    if (in + count <= kPageSize) {
        Page* page = Get(offset / kPageSize, false);
        if (page != nullptr) return page->data + in;
    }
    return Read(offset, scratch, count) ? scratch : nullptr;
}

bool BagPager::Write(uint32_t offset, const void* data, uint32_t count) {
    if (failed_ || !handle_) return false;
    const uint64_t end = uint64_t{offset} + count;
    if (end > UINT32_MAX) return false;
    if (end > length_ && !SetLength(end)) return false;
    const uint8_t* from = static_cast<const uint8_t*>(data);
    uint64_t at = offset;
    while (at < end) {
        const uint32_t index = static_cast<uint32_t>(at / kPageSize);
        const uint32_t in = static_cast<uint32_t>(at % kPageSize);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPageSize - in, end - at));
        Page* page = Get(index, true);
        if (page == nullptr || !Touch(page, index)) return false;
        std::memcpy(page->data + in, from, n);
        from += n;
        at += n;
    }
    return true;
}

bool BagPager::SetLength(uint64_t length) {
    if (failed_ || !handle_ || length > UINT32_MAX) return false;
    if (length < length_) {
        // Cut: nothing past the length is read again, and a growth zeroes what it takes back. Clean
        // pages wholly cut away are not worth holding.
        for (size_t index = static_cast<size_t>((length + kPageSize - 1) / kPageSize); index < pages_.size(); ++index) {
            if (pages_[index] && !pages_[index]->dirty) {
                pages_[index].reset();
                --cleanHeld_;
            }
        }
        length_ = length;
        return true;
    }
    // Growth: the bytes taken in read as zeros, whatever the file or an earlier cut left there.
    for (uint64_t at = length_; at < length;) {
        const uint32_t index = static_cast<uint32_t>(at / kPageSize);
        const uint64_t pageStart = uint64_t{index} * kPageSize;
        const uint64_t to = std::min<uint64_t>(length, pageStart + kPageSize);
        Page* page = Get(index, true);
        if (page == nullptr || !Touch(page, index)) return false;
        std::memset(page->data + (at - pageStart), 0, static_cast<size_t>(to - at));
        at = to;
    }
    length_ = length;
    return true;
}

// ---- savepoints ----

void BagPager::ClearUndo() {
    for (Undo& u : undo_) GiveBuffer(std::move(u.bytes));
    undo_.clear();
}

std::unique_ptr<uint8_t[]> BagPager::TakeBuffer() {
    if (spare_.empty()) return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kPageSize]);
    std::unique_ptr<uint8_t[]> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

// Copies of pages come and go with every operation: a few are kept for the next one.
void BagPager::GiveBuffer(std::unique_ptr<uint8_t[]> buffer) {
    if (!buffer || spare_.size() >= kSpareBuffers) return;
    try {
        spare_.push_back(std::move(buffer));
    } catch (...) {
    }
}

void BagPager::Savepoint() {
    ClearUndo();
    inSavepoint_ = true;
    if (++savepointId_ == 0) ++savepointId_;
    savedLength_ = length_;
}

void BagPager::ReleaseSavepoint() {
    ClearUndo();
    inSavepoint_ = false;
}

void BagPager::RollbackTo() {
    ++generation_;
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
        std::unique_ptr<Page>& page = pages_[u->index];
        if (!u->bytes) {
            page.reset();
            continue;
        }
        if (!page) continue;
        std::memcpy(page->data, u->bytes.get(), kPageSize);
        if (!u->wasDirty && page->dirty) {
            page->dirty = false;
            GiveBuffer(std::move(page->orig));
            ++cleanHeld_;
            clean_.push_back(u->index);
        }
        page->savedIn = 0;
    }
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(),
                                [this](uint32_t i) { return !pages_[i] || !pages_[i]->dirty; }),
                 dirty_.end());
    length_ = savedLength_;
    ClearUndo();
    inSavepoint_ = false;
}

void BagPager::Rollback() {
    ++generation_;
    for (uint32_t index : dirty_) {
        std::unique_ptr<Page>& page = pages_[index];
        if (!page) continue;
        if (!page->orig) {
            page.reset();
            continue;
        }
        std::memcpy(page->data, page->orig.get(), kPageSize);
        GiveBuffer(std::move(page->orig));
        page->dirty = false;
        ++cleanHeld_;
        clean_.push_back(index);
    }
    dirty_.clear();
    ClearUndo();
    inSavepoint_ = false;
    length_ = committed_;
    Trim();
}

// ---- commit ----

bool BagPager::Commit() {
    if (failed_ || !handle_) return false;
    if (!Dirty()) return true;
    std::sort(dirty_.begin(), dirty_.end());
    if (!(newFile_ ? CommitNewFile() : CommitJournaled())) return false;
    Settle();
    return true;
}

// Every page the commit wrote is the file's now.
void BagPager::Settle() {
    for (uint32_t index : dirty_) {
        std::unique_ptr<Page>& page = pages_[index];
        if (!page) continue;
        if (uint64_t{index} * kPageSize >= length_) {
            page.reset();
            continue;
        }
        GiveBuffer(std::move(page->orig));
        page->dirty = false;
        page->changed = false;
        ++cleanHeld_;
        try {
            clean_.push_back(index);
        } catch (...) {
        }
    }
    dirty_.clear();
    committed_ = length_;
    Trim();
}

// A file nobody else can see yet: its bytes, one flush, and the caller's rename makes it the bag.
bool BagPager::CommitNewFile() {
    for (uint32_t index : dirty_) {
        if (pages_[index]) pages_[index]->changed = uint64_t{index} * kPageSize < length_;
    }
    if (!WriteBag() || !handle_->Flush()) {
        Fail();
        return false;
    }
    return true;
}

// Journal regions: the bytes that differ from the committed ones, one region per sector at most,
// and every byte past the committed end up to the new one, so that no region straddles the old end
// and a growth always reaches the new length. Pages that end up as they were are no change at all.
bool BagPager::BuildJournal(std::vector<uint8_t>* out) {
    try {
        // Room for the most the pages can give (every byte, two regions per sector), so that a large
        // change costs its length once more here and not twice while the buffer grows.
        const uint64_t most = bagjournal::kHeaderSize + 4 +
                              uint64_t{dirty_.size()} * (kPageSize + 2 * (kPageSize / kSector) * bagjournal::kRegionHeaderSize);
        if (most > UINT32_MAX) return false;
        out->reserve(static_cast<size_t>(most));
        bagjournal::Writer journal(out);
        for (uint32_t index : dirty_) {
            Page* page = pages_[index].get();
            if (page == nullptr) continue;
            page->changed = false;
            const uint64_t pageStart = uint64_t{index} * kPageSize;
            const uint64_t pageEnd = std::min<uint64_t>(pageStart + kPageSize, length_);
            // [from, to) of this page as one region; wasInFile: its old bytes are the committed ones,
            // else the zeros a file extended by SetEnd holds.
            auto add = [&](uint64_t from, uint64_t to, bool wasInFile) {
                if (from >= to) return;
                const uint8_t* now = page->data + (from - pageStart);
                const size_t n = static_cast<size_t>(to - from);
                const uint32_t preCrc =
                    wasInFile ? bagjournal::Crc32(page->orig.get() + (from - pageStart), n) : CrcOfZeros(n);
                journal.Add(static_cast<uint32_t>(from), preCrc, bagjournal::Crc32(now, n), now, n);
                page->changed = true;
            };
            for (uint64_t sector = pageStart; sector < pageEnd; sector += kSector) {
                const uint64_t sectorEnd = std::min<uint64_t>(sector + kSector, pageEnd);
                if (sector >= committed_) {
                    add(sector, sectorEnd, false);
                    continue;
                }
                // Below the committed end the bytes that changed; the sector's part past it on its own.
                const uint64_t inFile = std::min<uint64_t>(sectorEnd, committed_);
                const uint8_t* now = page->data + (sector - pageStart);
                const uint8_t* was = page->orig.get() + (sector - pageStart);
                const size_t n = static_cast<size_t>(inFile - sector);
                size_t first = std::memcmp(now, was, n) == 0 ? n : 0;
                while (first < n && now[first] == was[first]) ++first;
                size_t last = n;
                while (last > first && now[last - 1] == was[last - 1]) --last;
                add(sector + first, sector + last, true);
                add(inFile, sectorEnd, false);
            }
        }
        if (journal.Regions() == 0 && length_ == committed_) {
            out->clear();
            return true;
        }
        return journal.Finish(static_cast<uint32_t>(committed_), static_cast<uint32_t>(length_));
    } catch (...) {
        return false;
    }
}

// The pages that changed, runs of neighbours in one write, and the file cut to its length.
bool BagPager::WriteBag() {
    size_t i = 0;
    while (i < dirty_.size()) {
        Page* page = pages_[dirty_[i]].get();
        if (page == nullptr || !page->changed) {
            ++i;
            continue;
        }
        const uint64_t start = uint64_t{dirty_[i]} * kPageSize;
        size_t j = i;
        uint64_t end = start;
        try {
            readBuffer_.clear();
            while (j < dirty_.size() && pages_[dirty_[j]] && pages_[dirty_[j]]->changed &&
                   uint64_t{dirty_[j]} * kPageSize == end && readBuffer_.size() < kWriteChunk) {
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPageSize, length_ - end));
                const uint8_t* data = pages_[dirty_[j]]->data;
                readBuffer_.insert(readBuffer_.end(), data, data + n);
                end += n;
                ++j;
            }
        } catch (...) {
            return false;
        }
        const uint32_t count = static_cast<uint32_t>(readBuffer_.size());
        if (handle_->WriteAt(static_cast<uint32_t>(start), readBuffer_.data(), count) != count) {
            return false;
        }
        i = j;
    }
    if (length_ < committed_) {
        if (!handle_->SetEnd(static_cast<uint32_t>(length_))) {
            return false;
        }
    }
    return true;
}

bool BagPager::CommitJournaled() {
    std::vector<uint8_t> journal;
    if (!BuildJournal(&journal)) return false;
    if (journal.empty()) return true;  // every page back as it was

    // The journal file stays from an open's first commit to the detach, empty between commits, so
    // that a commit creates and removes no file. Its name is made durable once, when it is created.
    if (!journal_) {
        if (!env_->Create(journalPath_.c_str(), &journal_)) {
            // One that no open could finish or remove is of no use to anyone any more.
            env_->Remove(journalPath_.c_str());
            if (!env_->Create(journalPath_.c_str(), &journal_)) return false;
        }
        if (!env_->FlushDir(journalPath_.c_str())) {
            DropJournal();
            return false;
        }
    }
    // Before the commit point a failure leaves the bag untouched, and the journal is emptied so that
    // no open can apply it.
    const uint32_t size = static_cast<uint32_t>(journal.size());
    journalEmpty_ = false;
    if (journal_->WriteAt(0, journal.data(), size) != size || !journal_->Flush()) {
        journalEmpty_ = journal_->SetEnd(0) && journal_->Flush();
        if (!journalEmpty_ && !DropJournal()) Fail();
        return false;
    }
    // The room a growth needs is taken before anything of the bag is written, so that a full disk
    // fails the commit here, with the bag as it was and the journal emptied, instead of leaving a
    // journal that no open could finish until room comes back.
    if (length_ > committed_ && !handle_->SetEnd(static_cast<uint32_t>(length_))) {
        handle_->SetEnd(static_cast<uint32_t>(committed_));
        journalEmpty_ = journal_->SetEnd(0) && journal_->Flush();
        if (!journalEmpty_) {
            // The journal may still be whole, and would then be finished by the next open.
            Fail();
            return true;
        }
        return false;
    }
    // The commit point: from here on the journal carries the state after. A write that fails or
    // falls short is made once more from the pages: a region left half written would read as
    // neither old nor new to the next open, which would then set the journal aside.
    bool applied = false;
    for (int attempt = 0; attempt < 2 && !applied; ++attempt) {
        applied = WriteBag() && handle_->Flush();
    }
    if (!applied) {
        Fail();
        return true;
    }
    journalEmpty_ = journal_->SetEnd(0) && journal_->Flush();
    if (!journalEmpty_) {
        Fail();
        return true;
    }
    return true;
}

// Closes and removes the journal file; false when it could not be removed.
bool BagPager::DropJournal() {
    journal_.reset();
    journalEmpty_ = true;
    return env_->Remove(journalPath_.c_str());
}
