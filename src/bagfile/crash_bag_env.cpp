/*
 * Keeps files in memory in place of a disk, logs the calls that change or flush them, and works
 * out from that log what a crash at a chosen point could leave behind. A name leads to an inode
 * that holds the bytes; handles share the inode, and their writes go back through the environment,
 * which applies them and logs them. StartRecording takes the starting files and empties the log,
 * so it comes before the calls to be studied. A Replay then walks the log with Advance and Settle,
 * and ProcessCrash or PowerLoss builds the files left at that point.
 */
#include "bagfile/crash_bag_env.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

// Offsets past what a test could mean are refused rather than allocated.
constexpr uint64_t kMaxFile = 64u << 20;

}  // namespace

// A file apart from its name, so a rename keeps its bytes and its id. The two counts enforce the
// sharing rule in OpenExisting, and Remove and Rename refuse a file while either is not zero.
struct CrashBagEnv::Inode {
    uint64_t id = 0;
    File data;
    int readers = 0;
    int writers = 0;
    bool Open() const { return readers + writers != 0; }
};

// One logged call. It refers to the file by inode id and carries its own copy of the written
// bytes, so a replay does not depend on what the live files hold later.
struct CrashBagEnv::Event {
    enum Kind { kWrite, kSetEnd, kFlush, kCreate, kRename, kRemove, kFlushDir } kind = kWrite;
    // Flushes of a file or a directory are no change of their own: no cut point.
    bool Change() const { return kind != kFlush && kind != kFlushDir; }
    uint64_t inode = 0;
    std::string name, to;
    // For kWrite this is where the bytes go; for kSetEnd it is the new length.
    uint32_t offset = 0;
    File bytes;
};

namespace {

class CrashHandle : public BagHandle {
public:
    // The opener has already counted this handle in the inode's readers or writers; the destructor
    // only takes that count back. Building a handle without counting it first would drive the
    // count below zero.
    CrashHandle(CrashBagEnv* env, std::shared_ptr<CrashBagEnv::Inode> inode, bool writer)
        : env_(env), inode_(std::move(inode)), writer_(writer) {}
    ~CrashHandle() override;

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override;
    // A read-only handle gets 0 here and false from SetEnd, and nothing reaches the log.
    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        return writer_ ? env_->WriteAt(inode_.get(), offset, data, count) : 0;
    }
    bool Size(uint64_t* size) override;
    bool SetEnd(uint32_t size) override { return writer_ && env_->SetEnd(inode_.get(), size); }
    bool Flush() override { return env_->Flush(inode_.get()); }

private:
    CrashBagEnv* env_;
    // Shared ownership: the bytes stay valid for this handle even if Put or Reset takes the inode
    // away from its name.
    std::shared_ptr<CrashBagEnv::Inode> inode_;
    bool writer_;
};

class CrashLock : public BagLock {
public:
    explicit CrashLock(CrashBagEnv* env) : env_(env) {}
    bool Lock() override {
        ++depth_;
        return true;
    }
    // A transaction (or an operation outside one) ends when its take goes.
    void Unlock() override {
        // Takes nest. Lock, Lock, Unlock, Unlock calls Quiet once, at the last Unlock, when depth_
        // is back at 0.
        if (--depth_ == 0) env_->Quiet();
    }

private:
    CrashBagEnv* env_;
    int depth_ = 0;
};

}  // namespace

CrashHandle::~CrashHandle() {
    if (writer_) {
        --inode_->writers;
    } else {
        --inode_->readers;
    }
}

uint32_t CrashHandle::ReadAt(uint32_t offset, void* buffer, uint32_t count) {
    const CrashBagEnv::File& data = inode_->data;
    if (offset >= data.size()) return 0;
    // A read across the end is cut short: 5 bytes asked at offset 8 of a 10-byte file give 2. The
    // test above keeps the subtraction from wrapping.
    uint64_t n = std::min<uint64_t>(count, data.size() - offset);
    if (n != 0) std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
    return static_cast<uint32_t>(n);
}

bool CrashHandle::Size(uint64_t* size) {
    *size = inode_->data.size();
    return true;
}

CrashBagEnv::CrashBagEnv() = default;
CrashBagEnv::~CrashBagEnv() = default;

std::shared_ptr<CrashBagEnv::Inode> CrashBagEnv::NewInode(const File& bytes) {
    auto inode = std::make_shared<Inode>();
    // Ids are handed out in sequence, so a file created under a name that was removed earlier is a
    // different file to the log.
    inode->id = nextId_++;
    inode->data = bytes;
    return inode;
}

CrashBagEnv::Files CrashBagEnv::Current() const {
    Files files;
    for (const auto& n : names_) files[n.first] = n.second->data;
    return files;
}

// Replaces the whole inode rather than its bytes, so a handle still open keeps the old file.
// Nothing is logged: a replay knows the files present at StartRecording and those made by Create,
// not one put here in between.
void CrashBagEnv::Put(const std::string& name, const File& bytes) { names_[name] = NewInode(bytes); }

const CrashBagEnv::File* CrashBagEnv::Find(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second->data;
}

void CrashBagEnv::Reset(const Files& files) {
    names_.clear();
    for (const auto& f : files) Put(f.first, f.second);
}

// Whatever the files hold now counts as flushed: a replay starts with these contents and names as
// durable. Clearing the log also invalidates a Replay made earlier, which points into it.
void CrashBagEnv::StartRecording() {
    recording_ = true;
    changes_ = 0;
    log_.clear();
    start_.clear();
    startIds_.clear();
    for (const auto& n : names_) {
        start_[n.first] = n.second->data;
        startIds_[n.first] = n.second->id;
    }
}

void CrashBagEnv::Log(Event event) {
    if (!recording_) return;
    // Flushes go into the log in order but do not move the count, so a cut point number counts
    // changes only.
    if (event.Change()) ++changes_;
    log_.push_back(std::move(event));
}

std::vector<std::string> CrashBagEnv::Describe(size_t from) const {
    std::vector<std::string> lines;
    std::map<uint64_t, std::string> names;
    // Events carry ids, so the names are followed through the log. The walk starts at the first
    // event even when `from` is large, because an earlier create or rename decides what a later
    // line calls the file.
    for (const auto& n : startIds_) names[n.second] = n.first;
    size_t change = 0;
    for (const Event& e : log_) {
        std::string line;
        if (e.Change()) ++change;
        if (change > from && e.Change()) line = "change " + std::to_string(change - from) + ": ";
        switch (e.kind) {
            case Event::kWrite:
                line += "write " + names[e.inode] + " at " + std::to_string(e.offset) + ", " +
                        std::to_string(e.bytes.size()) + " bytes";
                break;
            case Event::kSetEnd:
                line += "set-end " + names[e.inode] + " to " + std::to_string(e.offset);
                break;
            case Event::kFlush:
                line += "  flush " + names[e.inode];
                break;
            case Event::kCreate:
                names[e.inode] = e.name;
                line += "create " + e.name;
                break;
            case Event::kRename:
                names[e.inode] = e.to;
                line += "rename " + e.name + " to " + e.to;
                break;
            case Event::kRemove:
                line += "remove " + e.name;
                break;
            case Event::kFlushDir:
                line += "  flush directory " + (e.name.empty() ? std::string(".") : e.name);
                break;
        }
        // Lines start with change `from` + 1, which is printed as change 1. Flushes directly
        // behind change `from` are left out, since the count has not yet passed it.
        if (change > from) lines.push_back(line);
    }
    return lines;
}

void CrashBagEnv::Quiet() {
    if (onQuiet_) onQuiet_();
}

BagOpenResult CrashBagEnv::OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) {
    auto it = names_.find(path);
    if (it == names_.end()) return BagOpenResult::kMissing;
    Inode& inode = *it->second;
    // Either one writer or any number of readers: a writer shuts out everyone, and a reader shuts
    // out only writers.
    if (inode.writers != 0 || (!readOnly && inode.readers != 0)) return BagOpenResult::kBusy;
    ++(readOnly ? inode.readers : inode.writers);
    handle->reset(new CrashHandle(this, it->second, !readOnly));
    return BagOpenResult::kOpened;
}

bool CrashBagEnv::Create(const char* path, std::unique_ptr<BagHandle>* handle) {
    if (names_.count(path) != 0) return false;
    std::shared_ptr<Inode> inode = NewInode(File());
    names_[path] = inode;
    ++inode->writers;
    Event e;
    e.kind = Event::kCreate;
    e.inode = inode->id;
    e.name = path;
    Log(std::move(e));
    handle->reset(new CrashHandle(this, inode, true));
    return true;
}

bool CrashBagEnv::Remove(const char* path) {
    auto it = names_.find(path);
    if (it == names_.end() || it->second->Open()) return false;
    // The event is filled before the erase, which ends the life of the iterator and perhaps of the
    // inode.
    Event e;
    e.kind = Event::kRemove;
    e.inode = it->second->id;
    e.name = path;
    names_.erase(it);
    Log(std::move(e));
    return true;
}

bool CrashBagEnv::Rename(const char* from, const char* to) {
    auto source = names_.find(from);
    // An existing target is refused rather than replaced, which also refuses renaming a file to
    // its own name.
    if (source == names_.end() || source->second->Open() || names_.count(to) != 0) return false;
    Event e;
    e.kind = Event::kRename;
    e.inode = source->second->id;
    e.name = from;
    e.to = to;
    // This copy keeps the inode alive between erasing the old name and entering the new one.
    std::shared_ptr<Inode> inode = source->second;
    names_.erase(source);
    names_[to] = inode;
    Log(std::move(e));
    return true;
}

namespace {

// "bags/a" gives "bags" and a bare "a" gives the empty string. FlushDir and Replay::Advance both
// use this, so a directory flush finds the name changes filed under the same key.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool CrashBagEnv::FlushDir(const char* path) {
    Event e;
    e.kind = Event::kFlushDir;
    e.name = DirectoryOf(path);
    Log(std::move(e));
    return true;
}

std::unique_ptr<BagLock> CrashBagEnv::NewLock() { return std::unique_ptr<BagLock>(new CrashLock(this)); }

uint64_t CrashBagEnv::Used() const {
    uint64_t used = 0;
    for (const auto& n : names_) used += n.second->data.size();
    return used;
}

uint32_t CrashBagEnv::WriteAt(Inode* inode, uint32_t offset, const void* data, uint32_t count) {
    // The sum is taken in 64 bits, so an offset near the top of the 32-bit range cannot wrap round
    // and pass the test.
    if (uint64_t{offset} + count > kMaxFile) return 0;
    File& f = inode->data;
    // Only growth counts against the capacity: 200 bytes at offset 900 of a 1000-byte file need
    // 100 more. A write that does not fit is refused whole, with nothing stored and nothing
    // logged, so a full disk never shows as a partial write.
    if (limited_ && uint64_t{offset} + count > f.size() &&
        Used() + (uint64_t{offset} + count - f.size()) > capacity_) {
        ++refusals_;
        return 0;
    }
    if (f.size() < uint64_t{offset} + count) f.resize(uint64_t{offset} + count);
    if (count != 0) std::memcpy(f.data() + offset, data, count);
    written_ += count;
    Event e;
    e.kind = Event::kWrite;
    e.inode = inode->id;
    e.offset = offset;
    e.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
    Log(std::move(e));
    return count;
}

bool CrashBagEnv::SetEnd(Inode* inode, uint32_t size) {
    if (size > kMaxFile) return false;
    // Cutting a file or keeping its length passes even when the capacity is used up.
    if (limited_ && size > inode->data.size() && Used() + (size - inode->data.size()) > capacity_) {
        ++refusals_;
        return false;
    }
    inode->data.resize(size);
    Event e;
    e.kind = Event::kSetEnd;
    e.inode = inode->id;
    e.offset = size;
    Log(std::move(e));
    return true;
}

// The bytes are already visible to every handle, so a flush changes nothing here. Its place in the
// log is what tells a replay which writes are durable.
bool CrashBagEnv::Flush(Inode* inode) {
    Event e;
    e.kind = Event::kFlush;
    e.inode = inode->id;
    Log(std::move(e));
    return true;
}

// ---- replay ----

struct CrashBagEnv::Replay::State {
    // Each version is a full copy of the file, so memory grows with the file's size times its
    // unflushed changes.
    struct Body {
        File durable;
        // The file after each change since its last flush; empty when everything is flushed.
        std::vector<File> versions;
        const File& Now() const { return versions.empty() ? durable : versions.back(); }
    };
    using Names = std::map<std::string, uint64_t>;
    Names names;    // as the calls left them
    Names durable;  // as a power loss keeps them for sure
    // Per directory, its name changes since its last flush (kAtDirFlush): a power loss keeps a prefix.
    std::map<std::string, std::vector<const Event*>> pending;
    // By inode id. A body stays after its name is removed, because a durable name or a pending
    // change may still lead to it.
    std::map<uint64_t, Body> bodies;

    // One open choice of a power loss: the length of a file, the contents of one of its sectors, or how
    // many of a directory's pending name changes survive.
    struct Decision {
        enum Kind { kLength, kSectorBytes, kNames } kind;
        uint64_t inode;
        size_t sector;
        std::vector<size_t> versions;  // candidates: 0 = as flushed, i = after the i-th unflushed change
        std::string dir;
    };
    // The decisions are built on first use from const methods. Whatever changes names, pending or
    // bodies has to clear this, or PowerLoss would work from stale choices.
    mutable bool laidOut = false;
    mutable std::vector<Decision> decisions;

    const File& Version(const Body& b, size_t i) const { return i == 0 ? b.durable : b.versions[i - 1]; }
    void LayOut() const;
    static void Apply(Names* n, const Event& e) {
        switch (e.kind) {
            case Event::kCreate:
                (*n)[e.name] = e.inode;
                break;
            case Event::kRename:
                n->erase(e.name);
                (*n)[e.to] = e.inode;
                break;
            case Event::kRemove:
                n->erase(e.name);
                break;
            default:
                break;
        }
    }
    void Flush(const Event& e) {
        if (e.kind == Event::kFlushDir) {
            auto p = pending.find(e.name);
            if (p == pending.end()) return;
            // Applied in call order: a create followed by a rename must end with only the new
            // name.
            for (const Event* n : p->second) Apply(&durable, *n);
            pending.erase(p);
            laidOut = false;
            return;
        }
        // Flushing a file makes its latest contents durable but not its name. With names kept at a
        // directory flush, a new file that was flushed can still be missing after a power loss.
        Body& b = bodies[e.inode];
        if (!b.versions.empty()) {
            b.durable = std::move(b.versions.back());
            b.versions.clear();
        }
    }
};

namespace {

bool SameSector(const CrashBagEnv::File& a, const CrashBagEnv::File& b, size_t sector) {
    const size_t from = sector * CrashBagEnv::kSector, to = from + CrashBagEnv::kSector;
    for (size_t i = from; i < to; ++i) {
        // Bytes past the end count as zero, so extending a file with zeros changes its length but
        // none of its sectors.
        uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Lists the choices in a fixed order: the directories with pending names, then for each file its
// length and its sectors. The picks given to PowerLoss are matched to this order by index, so they
// hold only until the next Advance or Settle.
void CrashBagEnv::Replay::State::LayOut() const {
    if (laidOut) return;
    laidOut = true;
    decisions.clear();
    // Every file some choice of names can leave: those named now, those named durably, and those a
    // pending name change names.
    std::set<uint64_t> inodes;
    for (const auto& n : names) inodes.insert(n.second);
    for (const auto& n : durable) inodes.insert(n.second);
    for (const auto& p : pending) {
        for (const Event* e : p.second) inodes.insert(e->inode);
        Decision d{Decision::kNames, 0, 0, {}, p.first};
        // Two pending changes give the candidates 0, 1 and 2: none kept, the first, or both. The
        // second without the first is not offered.
        for (size_t i = 0; i <= p.second.size(); ++i) d.versions.push_back(i);
        decisions.push_back(d);
    }
    for (uint64_t inode : inodes) {
        const Body& b = bodies.at(inode);
        if (b.versions.empty()) continue;
        const size_t count = b.versions.size() + 1;
        Decision length{Decision::kLength, inode, 0, {0}, {}};
        size_t longest = b.durable.size();
        for (size_t i = 1; i < count; ++i) {
            // A version is compared only with the last candidate. Lengths 100 (flushed), 300, 300,
            // 100 give the candidates 0, 1 and 3; the last repeats the first result, which costs
            // an extra choice but loses none.
            if (Version(b, i).size() != Version(b, length.versions.back()).size()) length.versions.push_back(i);
            longest = std::max(longest, Version(b, i).size());
        }
        if (length.versions.size() > 1) decisions.push_back(length);
        // Runs to the longest version, so sectors that a later change cut off still get their
        // choice.
        for (size_t s = 0; s * kSector < longest; ++s) {
            Decision sector{Decision::kSectorBytes, inode, s, {0}, {}};
            for (size_t i = 1; i < count; ++i) {
                if (!SameSector(Version(b, i), Version(b, sector.versions.back()), s)) sector.versions.push_back(i);
            }
            if (sector.versions.size() > 1) decisions.push_back(sector);
        }
    }
}

CrashBagEnv::Replay::Replay(const CrashBagEnv& env, Names names)
    : state_(new State), log_(&env.log_), mode_(names) {
    for (const auto& f : env.start_) {
        uint64_t id = env.startIds_.at(f.first);
        state_->names[f.first] = id;
        state_->durable[f.first] = id;
        state_->bodies[id].durable = f.second;
    }
}

CrashBagEnv::Replay::~Replay() = default;

// Only moves forward; a cut at or before the current one applies nothing. For write, flush, write,
// Advance(1) stops before the flush, and Advance(2) applies the flush and then the second write.
void CrashBagEnv::Replay::Advance(size_t cut) {
    State& s = *state_;
    // A flush right behind change `cut` belongs to the time after that cut; it is applied on the way
    // to the next one.
    while (cut_ < cut && next_ < log_->size()) {
        const Event& e = (*log_)[next_++];
        // Also makes the empty body of a file at its create event, which the later lookups with
        // at() rely on.
        State::Body& b = s.bodies[e.inode];
        switch (e.kind) {
            case Event::kWrite: {
                File f = b.Now();
                if (f.size() < uint64_t{e.offset} + e.bytes.size()) f.resize(uint64_t{e.offset} + e.bytes.size());
                if (!e.bytes.empty()) std::memcpy(f.data() + e.offset, e.bytes.data(), e.bytes.size());
                b.versions.push_back(std::move(f));
                break;
            }
            case Event::kSetEnd: {
                File f = b.Now();
                f.resize(e.offset);
                b.versions.push_back(std::move(f));
                break;
            }
            case Event::kFlush:
            case Event::kFlushDir:
                s.Flush(e);
                break;
            case Event::kCreate:
            case Event::kRename:
            case Event::kRemove:
                State::Apply(&s.names, e);
                if (mode_ == Names::kAtCall) {
                    State::Apply(&s.durable, e);
                } else {
                    // A rename is filed under the directory of its new name. The pointer leads
                    // into the environment's log, which must stay unchanged while this replay is
                    // in use.
                    s.pending[DirectoryOf(e.kind == Event::kRename ? e.to : e.name)].push_back(&e);
                }
                break;
        }
        if (e.Change()) ++cut_;
    }
    s.laidOut = false;
}

// Applies the flushes directly behind the current cut, so the next PowerLoss shows the moment
// after they finished rather than before.
void CrashBagEnv::Replay::Settle() {
    while (next_ < log_->size() && !(*log_)[next_].Change()) state_->Flush((*log_)[next_++]);
    state_->laidOut = false;
}

// When only the process dies, every call already made still counts, flushed or not: the current
// names with the latest contents.
CrashBagEnv::Files CrashBagEnv::Replay::ProcessCrash() const {
    Files files;
    for (const auto& n : state_->names) files[n.first] = state_->bodies.at(n.second).Now();
    return files;
}

size_t CrashBagEnv::Replay::Decisions() const {
    state_->LayOut();
    return state_->decisions.size();
}

size_t CrashBagEnv::Replay::Choices(size_t decision) const {
    state_->LayOut();
    return state_->decisions.at(decision).versions.size();
}

size_t CrashBagEnv::Replay::DirtySectors() const {
    state_->LayOut();
    size_t n = 0;
    for (const auto& d : state_->decisions) n += d.kind == State::Decision::kSectorBytes ? 1 : 0;
    return n;
}

size_t CrashBagEnv::Replay::PendingNames() const {
    size_t n = 0;
    for (const auto& p : state_->pending) n += p.second.size();
    return n;
}

// Builds one possible outcome, with one pick per decision. Empty picks leave everything as last
// flushed.
CrashBagEnv::Files CrashBagEnv::Replay::PowerLoss(const std::vector<size_t>& picks) const {
    const State& s = *state_;
    s.LayOut();
    // Per file: the chosen version of its length and of each sector with a choice; per directory, how
    // many of its pending name changes survive.
    std::map<uint64_t, std::pair<size_t, std::map<size_t, size_t>>> chosen;
    State::Names names = s.durable;
    for (size_t i = 0; i < s.decisions.size(); ++i) {
        const State::Decision& d = s.decisions[i];
        // A missing pick means the flushed state, and one that is too large means the last
        // candidate.
        size_t pick = i < picks.size() ? std::min(picks[i], d.versions.size() - 1) : 0;
        if (d.kind == State::Decision::kNames) {
            const std::vector<const Event*>& changes = s.pending.at(d.dir);
            for (size_t k = 0; k < d.versions[pick]; ++k) State::Apply(&names, *changes[k]);
            continue;
        }
        auto& c = chosen[d.inode];
        if (d.kind == State::Decision::kLength) {
            c.first = d.versions[pick];
        } else {
            c.second[d.sector] = d.versions[pick];
        }
    }
    Files files;
    for (const auto& n : names) {
        const State::Body& b = s.bodies.at(n.second);
        auto c = chosen.find(n.second);
        if (b.versions.empty() || c == chosen.end()) {
            // Nothing to choose: every version agrees, so the latest is as good as the flushed one.
            files[n.first] = b.Now();
            continue;
        }
        size_t longest = b.durable.size();
        for (const File& v : b.versions) longest = std::max(longest, v.size());
        // Starts from the latest contents, padded with zeros to the longest version so that every
        // chosen sector fits, then lays the chosen sectors over them.
        File f(b.Now());
        f.resize(longest, 0);
        for (const auto& sector : c->second.second) {
            const File& from = s.Version(b, sector.second);
            const size_t at = sector.first * kSector;
            // Length and sectors are chosen apart. With 100 flushed bytes and an unflushed write
            // growing the file to 5000, the new length with the old sectors gives 5000 bytes that
            // are zero after the first 100.
            for (size_t i = at; i < at + kSector && i < longest; ++i) f[i] = i < from.size() ? from[i] : 0;
        }
        // A sector nobody chose for is the same in every version; the length is the chosen one.
        f.resize(s.Version(b, c->second.first).size());
        files[n.first] = std::move(f);
    }
    return files;
}
