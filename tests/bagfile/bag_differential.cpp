/*
 * Runs one operation on the store and on the model and turns any disagreement into failure text.
 * BagPair::Step passes the operation to both through RunOn, then compares outcomes, file bytes and
 * delete counts; an empty string means they agree. BagOpSource draws the random operations, and
 * Describe writes them out. Undescribed and DumpIndex walk the block chain straight from the
 * file's bytes, without going through the store.
 */
#include "bag_differential.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "bag_image.h"

// The seed of a write is not printed, so the text alone does not give back a record's contents.
std::string Describe(const BagOp& op) {
    std::ostringstream s;
    switch (op.kind) {
    case BagOp::kWrite:
        s << "W(" << op.key << "," << op.length << (op.noBuffer ? ",null" : "") << ")";
        break;
    case BagOp::kDelete: s << "D" << op.key; break;
    case BagOp::kExists: s << "E" << op.key; break;
    case BagOp::kRead: s << "R(" << op.key << "," << (op.noBuffer ? "null" : std::to_string(op.length)) << ")"; break;
    case BagOp::kReopen: s << "reopen"; break;
    case BagOp::kCompact: s << "compact"; break;
    }
    return s.str();
}

// upTo is inclusive, so the index of the failing operation can be passed as it is; a larger one
// stops at the end of ops.
std::string Describe(const std::vector<BagOp>& ops, size_t upTo) {
    std::string s;
    for (size_t i = 0; i < ops.size() && i <= upTo; ++i) s += (i ? " " : "") + Describe(ops[i]);
    return s;
}

namespace {

template <typename Store>
BagOutcome Run(Store& store, const BagOp& op) {
    BagOutcome out;
    switch (op.kind) {
    case BagOp::kWrite: {
        // Store and model get the same bytes, and a new seed changes the number Pattern is given:
        // key 3 gives 134 with seed 1 and 265 with seed 2.
        const Bytes data = Pattern(op.length, op.seed * 131 + op.key);
        out.result = store.Write(op.key, op.noBuffer ? nullptr : data.data(), op.length);
        break;
    }
    case BagOp::kDelete: out.result = store.Delete(op.key); break;
    case BagOp::kExists: out.result = store.Exists(op.key); break;
    case BagOp::kRead:
        // Capacity on the way in, whatever Read leaves there on the way out; for other operations
        // it stays 0 on both sides.
        out.length = op.length;
        if (op.noBuffer) {
            out.result = store.Read(op.key, nullptr, &out.length);
        } else {
            out.buffer.assign(op.length, 0xA5);  // what the read leaves alone shows too
            out.result = store.Read(op.key, out.buffer.data(), &out.length);
        }
        break;
    // Compact returns nothing, so the result stays 0 and its effect shows in the file comparison.
    case BagOp::kCompact: store.Compact(); break;
    case BagOp::kReopen: break;  // the caller's
    }
    return out;
}

}  // namespace

BagOutcome RunOn(BagFile& store, const BagOp& op) { return Run(store, op); }
BagOutcome RunOn(BagModel& model, const BagOp& op) { return Run(model, op); }

std::string FirstDifference(const Bytes& a, const Bytes& b) {
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    if (i == common && a.size() == b.size()) return "";
    std::ostringstream s;
    s << "first difference at byte " << i << " (sizes " << a.size() << " and " << b.size() << ")";
    // When one input is a prefix of the other there is no pair of bytes to show, only the sizes.
    // The casts print numbers instead of characters.
    if (i < common) s << ": " << unsigned(a[i]) << " against " << unsigned(b[i]);
    return s.str();
}

// Collects the header, blocks and extents as half-open ranges, sorts them and sweeps for the first
// gap. Nothing is bounds-checked and a looping chain would not end, hence the need for a sound
// file.
std::string Undescribed(const Bytes& file, uint32_t base) {
    const uint32_t n = Load32(file.data() + base + 8);
    // A 4-byte link, then 12 bytes per entry (key, offset, length): 20 entries make 244 bytes.
    const uint32_t blockSize = 4 + 12 * n;
    std::vector<std::pair<uint64_t, uint64_t>> used = {{base, base + 16}};
    for (uint32_t block = Load32(file.data() + base + 12); block != 0;
         block = Load32(file.data() + block)) {
        used.push_back({block, uint64_t(block) + blockSize});
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = file.data() + block + 4 + 12 * i;
            // The key is not looked at, so free extents count as described just as records do.
            if (Load32(e + 4) != 0 && Load32(e + 8) != 0)
                used.push_back({Load32(e + 4), uint64_t(Load32(e + 4)) + Load32(e + 8)});
        }
    }
    std::sort(used.begin(), used.end());
    uint64_t reached = base;
    for (const auto& r : used) {
        // Ranges that touch or overlap leave no gap. With [0,16), [16,260) and [260,290) in a
        // 300-byte file, the sweep ends at 290 and that offset is reported.
        if (r.first > reached) break;
        reached = std::max(reached, r.second);
    }
    if (reached >= file.size()) return "";
    std::ostringstream s;
    s << "bytes from " << reached << " on are described by no entry (file of " << file.size() << ")";
    return s.str();
}

// The chain of a file as one line per block, for a failure message: "at (key offset length) ...".
std::string DumpIndex(const Bytes& file, uint32_t base) {
    std::ostringstream s;
    if (file.size() < uint64_t(base) + 16) return "(no header)";
    const uint32_t n = Load32(file.data() + base + 8);
    // 64 bits wide, so that neither a huge entry count nor the sum with a block's offset wraps
    // before the check against the file size.
    const uint64_t blockSize = 4 + 12 * uint64_t(n);
    uint32_t block = Load32(file.data() + base + 12);
    // The file may be damaged here, so the walk is bounded: 504 bytes with 244-byte blocks allow
    // three rounds, and a looping chain still ends.
    for (size_t walked = 0; block != 0 && walked <= file.size() / blockSize; ++walked) {
        if (block + blockSize > file.size()) {
            s << "  block at " << block << " past the end\n";
            break;
        }
        s << "  " << block << ":";
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = file.data() + block + 4 + 12 * i;
            if (Load32(e) == 0xFFFFFFFF && Load32(e + 4) == 0 && Load32(e + 8) == 0) {
                s << " -";
                continue;
            }
            s << " (" << (Load32(e) == 0xFFFFFFFF ? std::string("free") : std::to_string(Load32(e))) << " "
              << Load32(e + 4) << " " << Load32(e + 8) << ")";
        }
        s << "\n";
        block = Load32(file.data() + block);
    }
    return s.str();
}

BagPair::BagPair(const BagModel::Config& config) : config_(config), model_(config) { ReopenStore(); }

void BagPair::ReopenStore() {
    // Destroys the old store before the new one is constructed; the reset below alone would have
    // both alive on the same files for a while.
    store_.reset();
    store_.reset(new BagFile(path_.c_str(), config_.baseOffset, config_.signature, config_.entriesPerBlock,
                             config_.maxFileSize, 0, 1, &files_));
}

Bytes BagPair::StoreFile() const {
    const Bytes* f = files_.Find(path_);
    // A file that does not exist compares like an empty one.
    return f != nullptr ? *f : Bytes();
}

std::string BagPair::Step(const BagOp& op) {
    BagOutcome storeOut, modelOut;
    // Both outcomes keep their defaults on a reopen, so only the files and the delete counts can
    // differ.
    if (op.kind == BagOp::kReopen) {
        ReopenStore();
        model_.Reopen();
    } else {
        storeOut = RunOn(*store_, op);
        modelOut = RunOn(model_, op);
    }
    lastOutcome_ = storeOut;
    std::ostringstream why;
    if (!(storeOut == modelOut)) {
        why << "store returned " << storeOut.result << " (length " << storeOut.length << "), model "
            << modelOut.result << " (length " << modelOut.length << ")"
            << (storeOut.buffer != modelOut.buffer ? ", bytes read differ" : "") << "; ";
    }
    const std::string bytes = FirstDifference(StoreFile(), model_.File());
    if (!bytes.empty()) {
        why << "files differ, " << bytes << "; store's index:\n"
            << DumpIndex(StoreFile(), config_.baseOffset) << "model's index:\n"
            << DumpIndex(model_.File(), config_.baseOffset);
    }
    if (store_->DeleteCount() != model_.DeleteCount())
        why << "delete count " << store_->DeleteCount() << " against " << model_.DeleteCount() << "; ";
    return why.str();
}

// Nine in ten keys come from 1 to 10, so operations keep meeting the same records; the rest are
// extremes and keys seldom seen before.
uint32_t BagOpSource::Key() {
    const uint32_t r = Below(100);
    if (r < 90) return 1 + Below(10);
    if (r < 95) return Below(2) ? 0 : 0xFFFFFFFE;
    if (r < 98) return 1000 + Below(1000);
    return 0xFFFFFFFF;  // never a record key: refused
}

uint32_t BagOpSource::Length() {
    const uint32_t r = Below(100);
    if (r < 25) return 0;
    if (r < 60) return 1 + Below(40);
    if (r < 85) return 41 + Below(260);
    // With 244-byte blocks this gives 243 to 245 or 487 to 489.
    if (r < 95) return blockSize_ * (1 + Below(2)) - 1 + Below(3);  // fits a dropped block's region or just not
    return 301 + Below(900);
}

BagOp BagOpSource::Next() {
    ++count_;
    const uint32_t r = Below(100);
    if (r < 45) {
        // The running count serves as seed, so a rewrite at the same length still brings new
        // contents. Key and Length may draw in either order, as the compiler chooses, so a seed's
        // sequence can differ between builds.
        BagOp op = BagOp::W(Key(), Length(), count_);
        // Null comes with about half of the zero-length writes and with 2 in 100 of the others,
        // where a length is claimed without data.
        op.noBuffer = Below(100) < 2 || (op.length == 0 && Below(2));
        return op;
    }
    if (r < 72) return BagOp::D(Key());
    if (r < 80) return BagOp::E(Key());
    if (r < 93) {
        // A quarter of the reads offer at most 7 bytes, so buffers too small for the record come
        // up often.
        BagOp op = BagOp::R(Key(), Below(4) == 0 ? Below(8) : Below(400));
        op.noBuffer = Below(5) == 0;
        return op;
    }
    if (r < 97) return BagOp::Reopen();
    return BagOp::C();
}
