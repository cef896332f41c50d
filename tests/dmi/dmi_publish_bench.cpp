// Timed scenario: one full DMI publication (keyboard, video, 255 parallel ports as without the driver,
// 2 serial ports, mouse), each gatherer in a store session of its own as SING_FillDMIInfo opens it,
// into a fresh bag and into one that already holds those groups. Beside it, in the same rounds, the
// same number of bare write-and-flush pairs on the same file system: the floor that flushing every
// write sets, and the ratio of a publication to it. Then the growth with the number of parallel port
// instances, as the exponent of a least-squares fit over log-log, and the lock and file calls of one
// publication as the counting backend saw them. A lock take is outermost when its thread did not hold
// the lock already; a backend that waits on its mutex only for those waits that often. A second floor
// replays the publication's own writes, length changes and flushes, bare, on scratch files of the same
// lengths: the file work it cannot do without, beside which the rest (reads, lock calls, opens, the
// work in memory) shows. Growing a file makes a flush dearer than rewriting bytes in place, which the
// first floor does.
// The time inside the system's calls, by kind, shows what is left for the work in memory.
// The peer: SQLite replays the publication's own record operations (each Exists, Read, Write and Delete
// with its key and bytes, taken down from a real publication as the DMI layer made them), one
// transaction and one connection per host call as each call is one store session, in journal_mode
// DELETE and WAL at synchronous=FULL, on the same file system, in the same rounds; its flushes are its
// VFS's syncs. Beside it the store replays the same operations too: the check that they are all of the
// publication's (the same bytes), and its time without the DMI layer's own work.
//   dmi_publish_bench [directory] [rounds] [again]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"
#include "bagfile/forwarding_bag_env.h"
#include "dmi/dmi_publication.h"

#if ZERV_SQLITE_PEER
#include <sqlite3.h>
#endif

namespace {

// One record operation of a publication as the DMI layer made it, with what the store answered.
struct RecordOp {
    enum Kind { kExists, kRead, kWrite, kDelete } kind;
    uint32_t key;
    bool withBuffer;             // a Read into a buffer, or one asking for the length only
    uint32_t capacity;           // a Read's buffer
    std::vector<uint8_t> bytes;  // a Write's record
    int result;
    uint32_t length;  // the stored length a Read reported
};
// The operations of one host call (one store session), and of a publication's calls in order.
using CallOps = std::vector<RecordOp>;
using PublicationOps = std::vector<CallOps>;

// Where the wrappers below take the operations down; null: they only pass them on. A store operation
// made inside another one is the store's own and not the caller's.
PublicationOps* g_capture = nullptr;
thread_local int g_depth = 0;

struct Tap {
    bool record;
    Tap() : record(g_capture != nullptr && !g_capture->empty() && g_depth == 0) { ++g_depth; }
    ~Tap() { --g_depth; }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    void Take(RecordOp op) const {
        if (record) g_capture->back().push_back(std::move(op));
    }
};

}  // namespace

// The linker's wrappers (see tests/dmi/CMakeLists.txt) of BagFile::Exists, Read, Write and Delete, with
// the member functions' calling convention.
// GCC warns that thiscall is meant for members, and applies it all the same: `this` comes in ECX.
#if defined(_WIN32) && defined(__i386__)
#define ZERV_MEMBER_CALL __attribute__((thiscall))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#else
#define ZERV_MEMBER_CALL
#endif
extern "C" {
int ZERV_MEMBER_CALL __real__ZN7BagFile6ExistsEj(BagFile* store, uint32_t key);
int ZERV_MEMBER_CALL __real__ZN7BagFile4ReadEjPvPj(BagFile* store, uint32_t key, void* buffer, uint32_t* length);
int ZERV_MEMBER_CALL __real__ZN7BagFile5WriteEjPKvj(BagFile* store, uint32_t key, const void* data, uint32_t length);
int ZERV_MEMBER_CALL __real__ZN7BagFile6DeleteEj(BagFile* store, uint32_t key);

int ZERV_MEMBER_CALL __wrap__ZN7BagFile6ExistsEj(BagFile* store, uint32_t key) {
    Tap tap;
    const int result = __real__ZN7BagFile6ExistsEj(store, key);
    tap.Take({RecordOp::kExists, key, false, 0, {}, result, 0});
    return result;
}
int ZERV_MEMBER_CALL __wrap__ZN7BagFile4ReadEjPvPj(BagFile* store, uint32_t key, void* buffer, uint32_t* length) {
    Tap tap;
    const uint32_t capacity = length ? *length : 0;
    const int result = __real__ZN7BagFile4ReadEjPvPj(store, key, buffer, length);
    tap.Take({RecordOp::kRead, key, buffer != nullptr, capacity, {}, result, length ? *length : 0});
    return result;
}
int ZERV_MEMBER_CALL __wrap__ZN7BagFile5WriteEjPKvj(BagFile* store, uint32_t key, const void* data, uint32_t length) {
    Tap tap;
    std::vector<uint8_t> bytes;
    if (tap.record && data) bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    const int result = __real__ZN7BagFile5WriteEjPKvj(store, key, data, length);
    tap.Take({RecordOp::kWrite, key, data != nullptr, length, std::move(bytes), result, 0});
    return result;
}
int ZERV_MEMBER_CALL __wrap__ZN7BagFile6DeleteEj(BagFile* store, uint32_t key) {
    Tap tap;
    const int result = __real__ZN7BagFile6DeleteEj(store, key);
    tap.Take({RecordOp::kDelete, key, false, 0, {}, result, 0});
    return result;
}
}
#if defined(_WIN32) && defined(__i386__)
#pragma GCC diagnostic pop
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFullPorts = 255;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One host call's store session, as SING_FillDMIInfo makes it: the open and `work` in one
// transaction, committed before the call ends. Every session of this benchmark, the publication's and
// the replay's, is made here.
template <typename Work>
bool StoreCall(const std::string& path, BagEnv& env, Work work) {
    BagFile store(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 0, &env);
    BagFile::Transaction call(&store);
    store.OpenNow();
    work(&store);
    return call.Commit() != 0;
}

void Session(const std::string& path, FaultBagEnv& env, int gatherer, uint32_t ports) {
    StoreCall(path, env, [&](BagFile* store) {
        switch (gatherer) {
            case 0:
                PublishKeyboardDescription(store, "Enhanced 101- or 102-key keyboard");
                break;
            case 1:
                PublishVideoGroup(store, 16u << 20, 16777216, 768, 1024);
                break;
            case 2:
                PublishPortGroups(store, ports, 2, 0, 0x0001);
                break;
            default:
                PublishMouseGroup(store, 2, 1, 3);
                break;
        }
    });
}

// Passes every call on, and while recording logs the publication's writes, length changes and flushes
// by file, so that they can be made again bare: the floor of the file work the publication does.
class RecordingEnv : public ForwardingEnv {
public:
    struct Step {
        enum Kind { kWrite, kSetEnd, kFlush } kind;
        std::string file;
        uint32_t offset;  // or the length set
        uint32_t count;
    };
    explicit RecordingEnv(BagEnv* base) : ForwardingEnv(base) {}
    void Record(bool on) {
        recording_ = on;
        if (on) steps_.clear();
    }
    const std::vector<Step>& Steps() const { return steps_; }

private:
    class Handle : public ForwardingHandle {
    public:
        Handle(RecordingEnv* env, std::string file, std::unique_ptr<BagHandle> base)
            : ForwardingHandle(std::move(base)), env_(env), file_(std::move(file)) {}
        uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
            env_->Log({Step::kWrite, file_, offset, count});
            return ForwardingHandle::WriteAt(offset, data, count);
        }
        bool SetEnd(uint32_t size) override {
            env_->Log({Step::kSetEnd, file_, size, 0});
            return ForwardingHandle::SetEnd(size);
        }
        bool Flush() override {
            env_->Log({Step::kFlush, file_, 0, 0});
            return ForwardingHandle::Flush();
        }

    private:
        RecordingEnv* env_;
        std::string file_;
    };
    void Wrap(const char* path, std::unique_ptr<BagHandle>* handle) override {
        // A new bag is made under a temporary name and renamed: one file.
        std::string file = path;
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".tmp") == 0) file.resize(file.size() - 4);
        handle->reset(new Handle(this, file, std::move(*handle)));
    }
    void Log(Step step) {
        if (recording_) steps_.push_back(std::move(step));
    }

    bool recording_ = false;
    std::vector<Step> steps_;
};

// The logged writes, length changes and flushes made again, bare, each file a scratch file of its own
// that starts at the length its original had (bagLength for the bag, empty for any other).
double Replay(const std::vector<RecordingEnv::Step>& steps, const std::string& bagPath, uint64_t bagLength,
              const std::filesystem::path& dir) {
    std::map<std::string, std::unique_ptr<BagHandle>> files;
    std::vector<std::string> scratch;
    std::vector<uint8_t> bytes;
    for (const RecordingEnv::Step& s : steps) {
        if (files.count(s.file) != 0) continue;
        const std::string path = (dir / ("dmi-bench-replay-" + std::to_string(files.size()))).string();
        std::filesystem::remove(path);
        std::unique_ptr<BagHandle> handle;
        if (!BagEnv::Default()->Create(path.c_str(), &handle)) return -1;
        if (s.file == bagPath && bagLength > 0) {
            bytes.assign(static_cast<size_t>(bagLength), 0x5A);
            handle->WriteAt(0, bytes.data(), static_cast<uint32_t>(bagLength));
            handle->Flush();
        }
        files[s.file] = std::move(handle);
        scratch.push_back(path);
    }
    for (const RecordingEnv::Step& s : steps) {
        if (s.kind == RecordingEnv::Step::kWrite && s.count > bytes.size()) bytes.resize(s.count, 0x5A);
    }
    const Clock::time_point start = Clock::now();
    for (const RecordingEnv::Step& s : steps) {
        BagHandle* h = files[s.file].get();
        switch (s.kind) {
            case RecordingEnv::Step::kWrite:
                h->WriteAt(s.offset, bytes.data(), s.count);
                break;
            case RecordingEnv::Step::kSetEnd:
                h->SetEnd(s.offset);
                break;
            case RecordingEnv::Step::kFlush:
                h->Flush();
                break;
        }
    }
    const double seconds = Seconds(start);
    files.clear();
    for (const std::string& path : scratch) std::filesystem::remove(path);
    return seconds;
}

// Passes every call on and adds up the time spent inside each kind: what the publication spends in
// the system, by call, beside which the rest is its work in memory. Lock takes are not timed: most
// are a holder's nested takes, which cost less than reading the clock.
class TimingEnv : public ForwardingEnv {
public:
    explicit TimingEnv(BagEnv* base) : ForwardingEnv(base) {}
    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override {
        return Timed(BagCall::kOpen, [&] { return ForwardingEnv::OpenExisting(path, readOnly, handle); });
    }
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override {
        return Timed(BagCall::kCreate, [&] { return ForwardingEnv::Create(path, handle); });
    }
    bool Remove(const char* path) override {
        return Timed(BagCall::kRemove, [&] { return ForwardingEnv::Remove(path); });
    }
    bool Rename(const char* from, const char* to) override {
        return Timed(BagCall::kRename, [&] { return ForwardingEnv::Rename(from, to); });
    }
    std::unique_ptr<BagLock> NewLock() override {
        return Timed(BagCall::kNewLock, [&] { return ForwardingEnv::NewLock(); });
    }
    // Times the calls from now on, from zero; or stops, so that the clock costs nothing.
    void Time(bool on) {
        if (on) {
            for (double& s : seconds_) s = 0;
        }
        on_ = on;
    }
    double Seconds(BagCall kind) const { return seconds_[static_cast<int>(kind)]; }

private:
    template <typename F>
    auto Timed(BagCall kind, F f) -> decltype(f()) {
        if (!on_) return f();
        const Clock::time_point from = Clock::now();
        auto result = f();
        seconds_[static_cast<int>(kind)] += std::chrono::duration<double>(Clock::now() - from).count();
        return result;
    }
    class Handle : public BagHandle {
    public:
        Handle(TimingEnv* env, std::unique_ptr<BagHandle> base) : env_(env), base_(std::move(base)) {}
        ~Handle() override {
            env_->Timed(BagCall::kClose, [&] {
                base_.reset();
                return true;
            });
        }
        uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
            return env_->Timed(BagCall::kRead, [&] { return base_->ReadAt(offset, buffer, count); });
        }
        uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
            return env_->Timed(BagCall::kWrite, [&] { return base_->WriteAt(offset, data, count); });
        }
        bool Size(uint64_t* size) override {
            return env_->Timed(BagCall::kSize, [&] { return base_->Size(size); });
        }
        bool SetEnd(uint32_t size) override {
            return env_->Timed(BagCall::kSetEnd, [&] { return base_->SetEnd(size); });
        }
        bool Flush() override {
            return env_->Timed(BagCall::kFlush, [&] { return base_->Flush(); });
        }

    private:
        TimingEnv* env_;
        std::unique_ptr<BagHandle> base_;
    };
    void Wrap(const char* /*path*/, std::unique_ptr<BagHandle>* handle) override {
        handle->reset(new Handle(this, std::move(*handle)));
    }
    bool on_ = false;
    double seconds_[kBagCallKinds] = {};
};

// What one publication cost: its time and every call the counting backend passed on.
struct Run {
    double seconds = 0;
    uint64_t startLength = 0;  // the bag's, before
    std::vector<RecordingEnv::Step> steps;
    uint64_t calls[kBagCallKinds] = {};
    uint64_t lockWaits = 0;
    double callSeconds[kBagCallKinds] = {};  // time inside each kind of call, when timed
    uint64_t Count(BagCall kind) const { return calls[static_cast<int>(kind)]; }
    // Calls that reach the file system; the lock's are counted apart.
    uint64_t FileCalls() const {
        uint64_t sum = 0;
        for (int k = 0; k < kBagCallKinds; ++k) {
            if (k != static_cast<int>(BagCall::kLock) && k != static_cast<int>(BagCall::kNewLock)) sum += calls[k];
        }
        return sum;
    }
};

// capture: takes down the publication's record operations, host call by host call.
Run Publication(const std::string& path, FaultBagEnv& env, uint32_t ports, RecordingEnv* recorder = nullptr,
                TimingEnv* timing = nullptr, PublicationOps* capture = nullptr) {
    env.Reset();
    if (timing) timing->Time(true);
    Run run;
    std::error_code none;
    run.startLength = std::filesystem::exists(path, none) ? std::filesystem::file_size(path, none) : 0;
    if (recorder) recorder->Record(true);
    if (capture) capture->clear();
    g_capture = capture;
    const Clock::time_point start = Clock::now();
    for (int g = 0; g < 4; ++g) {
        if (capture) capture->emplace_back();
        Session(path, env, g, ports);
    }
    run.seconds = Seconds(start);
    g_capture = nullptr;
    if (recorder) {
        recorder->Record(false);
        run.steps = recorder->Steps();
    }
    for (int k = 0; k < kBagCallKinds; ++k) run.calls[k] = env.Count(static_cast<BagCall>(k));
    run.lockWaits = env.OutermostLocks();
    if (timing) {
        for (int k = 0; k < kBagCallKinds; ++k) run.callSeconds[k] = timing->Seconds(static_cast<BagCall>(k));
        timing->Time(false);
    }
    return run;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
    return bytes;
}

// A replay's time, its flushes, and the operations whose answer differed from the store's at capture.
struct ReplayRun {
    double seconds = -1;
    uint64_t flushes = 0;
    uint64_t mismatches = 0;
};

// The captured operations made again on the store, one session per host call, as in the publication.
ReplayRun StoreReplay(const PublicationOps& ops, const std::string& path, FaultBagEnv& env) {
    env.Reset();
    ReplayRun run;
    std::vector<uint8_t> buffer(1);
    const Clock::time_point start = Clock::now();
    for (const CallOps& call : ops) {
        StoreCall(path, env, [&](BagFile* store) {
            for (const RecordOp& op : call) {
                int result = 0;
                switch (op.kind) {
                    case RecordOp::kExists:
                        result = store->Exists(op.key);
                        break;
                    case RecordOp::kRead: {
                        if (buffer.size() < op.capacity) buffer.resize(op.capacity);
                        uint32_t length = op.capacity;
                        result = store->Read(op.key, op.withBuffer ? buffer.data() : nullptr, &length);
                        if (result && length != op.length) ++run.mismatches;
                        break;
                    }
                    case RecordOp::kWrite:
                        result = store->Write(op.key, op.withBuffer ? op.bytes.data() : nullptr, op.capacity);
                        break;
                    case RecordOp::kDelete:
                        result = store->Delete(op.key);
                        break;
                }
                if (result != op.result) ++run.mismatches;
            }
        });
    }
    run.seconds = Seconds(start);
    run.flushes = env.Count(BagCall::kFlush);
    return run;
}

#if ZERV_SQLITE_PEER
// A VFS over SQLite's default one that counts the syncs its files ask for: SQLite's flushes.
namespace countvfs {

uint64_t syncs = 0;
sqlite3_vfs* base = nullptr;
sqlite3_vfs vfs;

struct File {
    sqlite3_file head;
    sqlite3_file* real;  // the default VFS's file, in the same allocation right behind
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

int Close(sqlite3_file* f) { return M(f)->xClose(Real(f)); }
int ReadAt(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return M(f)->xRead(Real(f), b, n, o); }
int WriteAt(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return M(f)->xWrite(Real(f), b, n, o); }
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f)->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
    ++syncs;
    return M(f)->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return M(f)->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return M(f)->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f)->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return M(f)->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return M(f)->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return M(f)->xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return M(f)->xFetch(Real(f), o, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return M(f)->xUnfetch(Real(f), o, p); }

const sqlite3_io_methods methods = {3,        Close,    ReadAt,  WriteAt,   Truncate,    Sync,
                                    FileSize, Lock,     Unlock,  CheckReservedLock, FileControl,
                                    SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap,
                                    Fetch,    Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = base->xOpen(base, name, file->real, flags, outFlags);
    // The default VFS's files all have the methods of this version; an older one's are not wrapped.
    if (file->real->pMethods && file->real->pMethods->iVersion < 3) {
        file->real->pMethods->xClose(file->real);
        file->head.pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    file->head.pMethods = file->real->pMethods ? &methods : nullptr;
    return rc;
}

bool Register() {
    if (base) return true;
    base = sqlite3_vfs_find(nullptr);
    if (!base) return false;
    vfs = *base;
    vfs.zName = "zerv-count";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.pNext = nullptr;
    vfs.xOpen = Open;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

}  // namespace countvfs

void RemoveDatabase(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

// The captured operations replayed on SQLite, as the product would if it kept its records there: one
// connection and one transaction per host call (BEGIN IMMEDIATE: the writer's lock for the call, as
// the store holds its file), a table of key and bytes, synchronous=FULL.
ReplayRun SqliteReplay(const PublicationOps& ops, const std::string& path, const char* journalMode) {
    ReplayRun run;
    if (!countvfs::Register()) {
        std::fprintf(stderr, "dmi_publish_bench: SQLite's default VFS cannot be wrapped\n");
        return run;
    }
    const uint64_t syncsBefore = countvfs::syncs;
    const std::string setMode = std::string("PRAGMA journal_mode=") + journalMode;
    std::vector<uint8_t> buffer(1);
    bool ok = true;
    const char* failed = "";
    sqlite3* db = nullptr;
    auto exec = [&](const char* sql) {
        if (ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            ok = false;
            failed = sql;
        }
    };
    const Clock::time_point start = Clock::now();
    for (const CallOps& call : ops) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "zerv-count") != SQLITE_OK) {
            ok = false;
            failed = "open";
        }
        // The mode it reports is the one in force: a WAL it cannot have is refused here, not left silent.
        sqlite3_stmt* mode = nullptr;
        if (ok && sqlite3_prepare_v2(db, setMode.c_str(), -1, &mode, nullptr) == SQLITE_OK &&
            sqlite3_step(mode) == SQLITE_ROW) {
            const unsigned char* got = sqlite3_column_text(mode, 0);
            std::string want = journalMode;
            for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!got || want != reinterpret_cast<const char*>(got)) {
                ok = false;
                failed = setMode.c_str();
            }
        } else {
            ok = false;
            failed = setMode.c_str();
        }
        sqlite3_finalize(mode);
        exec("PRAGMA synchronous=FULL");
        exec("BEGIN IMMEDIATE");
        exec("CREATE TABLE IF NOT EXISTS bag (key INTEGER PRIMARY KEY, data BLOB NOT NULL)");
        sqlite3_stmt *has = nullptr, *get = nullptr, *put = nullptr, *del = nullptr;
        if (ok && (sqlite3_prepare_v2(db, "SELECT 1 FROM bag WHERE key = ?", -1, &has, nullptr) != SQLITE_OK ||
                   sqlite3_prepare_v2(db, "SELECT data FROM bag WHERE key = ?", -1, &get, nullptr) != SQLITE_OK ||
                   sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO bag (key, data) VALUES (?, ?)", -1, &put,
                                      nullptr) != SQLITE_OK ||
                   sqlite3_prepare_v2(db, "DELETE FROM bag WHERE key = ?", -1, &del, nullptr) != SQLITE_OK)) {
            ok = false;
            failed = "prepare";
        }
        for (size_t i = 0; ok && i < call.size(); ++i) {
            const RecordOp& op = call[i];
            switch (op.kind) {
                case RecordOp::kExists: {
                    sqlite3_bind_int64(has, 1, op.key);
                    const int rc = sqlite3_step(has);
                    if (rc != SQLITE_ROW && rc != SQLITE_DONE) ok = false, failed = "exists";
                    if ((rc == SQLITE_ROW) != (op.result != 0)) ++run.mismatches;
                    sqlite3_reset(has);
                    break;
                }
                case RecordOp::kRead: {
                    sqlite3_bind_int64(get, 1, op.key);
                    const int rc = sqlite3_step(get);
                    if (rc == SQLITE_ROW) {
                        const uint32_t length = static_cast<uint32_t>(sqlite3_column_bytes(get, 0));
                        const void* data = sqlite3_column_blob(get, 0);
                        if (op.withBuffer && data) {
                            if (buffer.size() < op.capacity) buffer.resize(op.capacity);
                            std::memcpy(buffer.data(), data, std::min(length, op.capacity));
                        }
                        if (op.result && length != op.length) ++run.mismatches;
                    } else if (rc != SQLITE_DONE) {
                        ok = false, failed = "read";
                    } else if (op.result) {
                        ++run.mismatches;
                    }
                    sqlite3_reset(get);
                    break;
                }
                case RecordOp::kWrite:
                    sqlite3_bind_int64(put, 1, op.key);
                    sqlite3_bind_blob(put, 2, op.bytes.empty() ? "" : static_cast<const void*>(op.bytes.data()),
                                      static_cast<int>(op.bytes.size()), SQLITE_STATIC);
                    if (sqlite3_step(put) != SQLITE_DONE) ok = false, failed = "write";
                    if (op.result == 0) ++run.mismatches;
                    sqlite3_reset(put);
                    break;
                case RecordOp::kDelete:
                    sqlite3_bind_int64(del, 1, op.key);
                    if (sqlite3_step(del) != SQLITE_DONE) ok = false, failed = "delete";
                    if ((sqlite3_changes(db) > 0) != (op.result != 0)) ++run.mismatches;
                    sqlite3_reset(del);
                    break;
            }
        }
        for (sqlite3_stmt* st : {has, get, put, del}) sqlite3_finalize(st);
        exec("COMMIT");
        if (!ok) {
            std::fprintf(stderr, "dmi_publish_bench: SQLite (%s) failed at %s: %s\n", journalMode, failed,
                         db ? sqlite3_errmsg(db) : "no connection");
        }
        sqlite3_close(db);
        db = nullptr;
        if (!ok) return run;
    }
    run.seconds = Seconds(start);
    run.flushes = countvfs::syncs - syncsBefore;
    return run;
}
#endif

double BareFlushes(const std::string& path, uint64_t count) {
    std::unique_ptr<BagHandle> handle;
    std::filesystem::remove(path);
    if (!BagEnv::Default()->Create(path.c_str(), &handle)) {
        return -1;
    }
    const uint8_t byte = 0x5A;
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        handle->WriteAt(static_cast<uint32_t>(i % 4096), &byte, 1);
        handle->Flush();
    }
    const double seconds = Seconds(start);
    handle.reset();
    std::filesystem::remove(path);
    return seconds;
}

// The store takes its mutex once per operation (a wait and a release, a round trip to the server under
// Wine): the same number of bare takes of such a lock is the second part of the floor.
double BareLocks(uint64_t count) {
    std::unique_ptr<BagLock> lock = BagEnv::Default()->NewLock();
    if (!lock) return -1;
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (lock->Lock()) lock->Unlock();
    }
    return Seconds(start);
}

// The mingw runtime under Wine refuses overwrite_existing on a copy ("File exists"), so the old copy
// goes first.
void Keep(const std::string& bag, const std::filesystem::path& copy) {
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    std::filesystem::copy_file(bag, copy, ignored);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Slope of log(y) over log(x), least squares.
double Exponent(const std::vector<double>& x, const std::vector<double>& y) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double lx = std::log(x[i]), ly = std::log(y[i]);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void PrintCalls(const char* what, const Run& run) {
    std::printf("  %s %6llu lock takes, %5llu outermost; %6llu reads, %6llu writes, %6llu flushes, %4llu size "
                "changes, %4llu size queries, %llu opens, %llu creates, %llu renames; %6llu file calls in all\n",
                what, static_cast<unsigned long long>(run.Count(BagCall::kLock)),
                static_cast<unsigned long long>(run.lockWaits),
                static_cast<unsigned long long>(run.Count(BagCall::kRead)),
                static_cast<unsigned long long>(run.Count(BagCall::kWrite)),
                static_cast<unsigned long long>(run.Count(BagCall::kFlush)),
                static_cast<unsigned long long>(run.Count(BagCall::kSetEnd)),
                static_cast<unsigned long long>(run.Count(BagCall::kSize)),
                static_cast<unsigned long long>(run.Count(BagCall::kOpen)),
                static_cast<unsigned long long>(run.Count(BagCall::kCreate)),
                static_cast<unsigned long long>(run.Count(BagCall::kRename)),
                static_cast<unsigned long long>(run.FileCalls()));
}

void PrintCallTimes(const char* what, const Run& run) {
    static const struct {
        BagCall kind;
        const char* name;
    } kinds[] = {{BagCall::kOpen, "open"},     {BagCall::kCreate, "create"}, {BagCall::kClose, "close"},
                 {BagCall::kRemove, "remove"}, {BagCall::kRename, "rename"}, {BagCall::kNewLock, "new lock"},
                 {BagCall::kRead, "read"},     {BagCall::kWrite, "write"},
                 {BagCall::kSetEnd, "length"}, {BagCall::kSize, "size"},     {BagCall::kFlush, "flush"}};
    double inside = 0;
    std::printf("  %s", what);
    for (const auto& k : kinds) {
        const double s = run.callSeconds[static_cast<int>(k.kind)];
        inside += s;
        std::printf(" %s %.2f,", k.name, s * 1e3);
    }
    std::printf(" the rest (work in memory) %.2f\n", (run.seconds - inside) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string bag = (dir / "dmi-bench.bag").string();
    const std::string bare = (dir / "dmi-bench.flush").string();
    TimingEnv timing(BagEnv::Default());
    RecordingEnv recorder(&timing);
    FaultBagEnv env(&recorder);

    // One variant's fresh and again runs, each between two marks (a file made and removed), so that a
    // system call tracer can count the flushes between them (scripts/strace-flushes.sh):
    // dmi_publish_bench DIR 1 only NAME, NAME one of publication, store, sqlite-delete, sqlite-wal.
    const bool only = argc > 4 && std::string(argv[3]) == "only";
    // Only the publication into a full bag, over and over, for a profiler to watch.
    if (argc > 3 && std::string(argv[3]) == "again") {
        std::filesystem::remove(bag);
        Publication(bag, env, kFullPorts);
        double total = 0;
        for (int r = 0; r < rounds; ++r) total += Publication(bag, env, kFullPorts).seconds;
        std::filesystem::remove(bag);
        std::printf("into a bag holding them: %.2f ms, mean of %d rounds\n", total / rounds * 1e3, rounds);
        return 0;
    }
    // The publication's own record operations, fresh and again, taken down once; the store made to
    // replay them must leave the publication's bytes, or they are not all of its operations.
    PublicationOps opsFresh, opsAgain;
    std::filesystem::remove(bag);
    Publication(bag, env, kFullPorts, nullptr, nullptr, &opsFresh);
    const std::vector<uint8_t> bytesFresh = FileBytes(bag);
    Publication(bag, env, kFullPorts, nullptr, nullptr, &opsAgain);
    const std::vector<uint8_t> bytesAgain = FileBytes(bag);
    const std::string replayBag = (dir / "dmi-bench-replay.bag").string();
    std::filesystem::remove(replayBag);
    const ReplayRun checkFresh = StoreReplay(opsFresh, replayBag, env);
    const bool sameFresh = FileBytes(replayBag) == bytesFresh;
    const ReplayRun checkAgain = StoreReplay(opsAgain, replayBag, env);
    const bool sameAgain = FileBytes(replayBag) == bytesAgain;
    if (opsFresh.size() != 4 || opsFresh[2].empty() || !sameFresh || !sameAgain || checkFresh.mismatches != 0 ||
        checkAgain.mismatches != 0) {
        std::fprintf(stderr,
                     "dmi_publish_bench: the operations taken down are not the publication's (replayed bytes %s "
                     "fresh, %s again; %llu and %llu answers differ)\n",
                     sameFresh ? "equal" : "differ", sameAgain ? "equal" : "differ",
                     static_cast<unsigned long long>(checkFresh.mismatches),
                     static_cast<unsigned long long>(checkAgain.mismatches));
        return 1;
    }

    // Publication and floor alternate round by round, so that a slow spell of the disk hits both; the
    // replays and the peer's variants take turns with them, each round starting one further on.
    std::vector<double> fresh, again, floorFresh, floorAgain, ratioFresh, ratioAgain;
    std::vector<double> locksFresh, locksAgain, lockRatioFresh, lockRatioAgain;
    std::vector<double> replayFresh, replayAgain, replayRatioFresh, replayRatioAgain;
    Run lastFresh, lastAgain;
    // Each way of making the publication's record operations, with its times and flushes per round.
    struct Variant {
        std::string name;
        std::function<ReplayRun(const PublicationOps&, bool fresh)> run;
        std::vector<double> fresh, again;
        uint64_t flushesFresh = 0, flushesAgain = 0;
        bool failed = false;
    };
    std::vector<Variant> variants;
    variants.push_back({"our publication (DMI layer and store)", nullptr, {}, {}, 0, 0, false});
    variants.push_back({"our store replaying its operations",
                        [&](const PublicationOps& ops, bool isFresh) {
                            if (isFresh) std::filesystem::remove(replayBag);
                            return StoreReplay(ops, replayBag, env);
                        },
                        {}, {}, 0, 0, false});
#if ZERV_SQLITE_PEER
    const std::string database = (dir / "dmi-bench.sqlite").string();
    for (const char* mode : {"DELETE", "WAL"}) {
        variants.push_back({std::string("SQLite, journal_mode=") + mode,
                            [&database, mode](const PublicationOps& ops, bool isFresh) {
                                if (isFresh) RemoveDatabase(database);
                                return SqliteReplay(ops, database, mode);
                            },
                            {}, {}, 0, 0, false});
    }
#endif
    auto publicationRound = [&](int r) {
        std::filesystem::remove(bag);
        lastFresh = Publication(bag, env, kFullPorts, &recorder);
        // The bags of the first round stay beside it, for comparing builds byte for byte.
        if (r == 0) Keep(bag, dir / "dmi-bench-fresh.bag");
        lastAgain = Publication(bag, env, kFullPorts, &recorder);
        if (r == 0) Keep(bag, dir / "dmi-bench-again.bag");
        fresh.push_back(lastFresh.seconds);
        again.push_back(lastAgain.seconds);
        variants[0].fresh.push_back(lastFresh.seconds);
        variants[0].again.push_back(lastAgain.seconds);
        variants[0].flushesFresh = lastFresh.Count(BagCall::kFlush);
        variants[0].flushesAgain = lastAgain.Count(BagCall::kFlush);
        floorFresh.push_back(BareFlushes(bare, lastFresh.Count(BagCall::kFlush)));
        floorAgain.push_back(BareFlushes(bare, lastAgain.Count(BagCall::kFlush)));
        ratioFresh.push_back(fresh.back() / floorFresh.back());
        ratioAgain.push_back(again.back() / floorAgain.back());
        locksFresh.push_back(BareLocks(lastFresh.lockWaits));
        locksAgain.push_back(BareLocks(lastAgain.lockWaits));
        lockRatioFresh.push_back(fresh.back() / (floorFresh.back() + locksFresh.back()));
        lockRatioAgain.push_back(again.back() / (floorAgain.back() + locksAgain.back()));
        replayFresh.push_back(Replay(lastFresh.steps, bag, lastFresh.startLength, dir));
        replayAgain.push_back(Replay(lastAgain.steps, bag, lastAgain.startLength, dir));
        replayRatioFresh.push_back(fresh.back() / replayFresh.back());
        replayRatioAgain.push_back(again.back() / replayAgain.back());
    };
    if (only) {
        const std::string want = argv[4];
        const char* const names[] = {"publication", "store", "sqlite-delete", "sqlite-wal"};
        size_t v = 0;
        while (v < variants.size() && want != names[v]) ++v;
        if (v == variants.size()) {
            std::fprintf(stderr, "dmi_publish_bench: no variant %s in this build\n", want.c_str());
            return 2;
        }
        // Under Wine the server opens the files and the process itself flushes them: a file made and
        // removed is a mark that a tracer of both sees, in order.
        auto probe = [&](const char* when) {
            const std::string mark = (dir / ("dmi-bench-probe-" + want + "-" + when)).string();
            std::FILE* f = std::fopen(mark.c_str(), "wb");
            if (f) std::fclose(f);
            std::filesystem::remove(mark);
        };
        uint64_t flushes[2];
        for (int pass = 0; pass < 2; ++pass) {
            const bool isFresh = pass == 0;
            if (v == 0 && isFresh) std::filesystem::remove(bag);
            probe(isFresh ? "fresh-begin" : "again-begin");
            if (v == 0) {
                flushes[pass] = Publication(bag, env, kFullPorts).Count(BagCall::kFlush);
            } else {
                flushes[pass] = variants[v].run(isFresh ? opsFresh : opsAgain, isFresh).flushes;
            }
            probe(isFresh ? "fresh-end" : "again-end");
        }
        std::printf("%s: %llu flushes fresh, %llu again, as counted inside\n", variants[v].name.c_str(),
                    static_cast<unsigned long long>(flushes[0]), static_cast<unsigned long long>(flushes[1]));
        return 0;
    }
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < variants.size(); ++i) {
            const size_t v = (i + static_cast<size_t>(r)) % variants.size();
            if (v == 0) {
                publicationRound(r);
                continue;
            }
            Variant& var = variants[v];
            if (var.failed) continue;
            const ReplayRun a = var.run(opsFresh, true);
            const ReplayRun b = a.seconds >= 0 ? var.run(opsAgain, false) : a;
            if (a.seconds < 0 || b.seconds < 0 || a.mismatches != 0 || b.mismatches != 0) {
                if (a.mismatches != 0 || b.mismatches != 0) {
                    std::fprintf(stderr, "dmi_publish_bench: %s answered %llu and %llu operations otherwise than the store\n",
                                 var.name.c_str(), static_cast<unsigned long long>(a.mismatches),
                                 static_cast<unsigned long long>(b.mismatches));
                }
                var.failed = true;
                continue;
            }
            var.fresh.push_back(a.seconds);
            var.again.push_back(b.seconds);
            var.flushesFresh = a.flushes;
            var.flushesAgain = b.flushes;
        }
    }
    const uint64_t size = std::filesystem::file_size(bag);
    std::filesystem::remove(bag);
    std::filesystem::remove(replayBag);
#if ZERV_SQLITE_PEER
    RemoveDatabase(database);
#endif
    std::printf("full DMI publication (%u parallel port instances), median of %d rounds (bag of %llu bytes)\n",
                kFullPorts, rounds, static_cast<unsigned long long>(size));
    const struct {
        const char* what;
        const std::vector<double>& times;
        const Run& run;
        const std::vector<double>& floor;
        const std::vector<double>& ratio;
        const std::vector<double>& locks;
        const std::vector<double>& lockRatio;
        const std::vector<double>& replay;
        const std::vector<double>& replayRatio;
    } lines[] = {{"into a fresh bag:       ", fresh, lastFresh, floorFresh, ratioFresh, locksFresh, lockRatioFresh,
                  replayFresh, replayRatioFresh},
                 {"into a bag holding them:", again, lastAgain, floorAgain, ratioAgain, locksAgain, lockRatioAgain,
                  replayAgain, replayRatioAgain}};
    for (const auto& l : lines) {
        std::printf("  %s %8.1f ms, %6llu flushes; bare write+flush x that many: %8.1f ms;"
                    " ratio to the flush floor %.2f\n",
                    l.what, Median(l.times) * 1e3, static_cast<unsigned long long>(l.run.Count(BagCall::kFlush)),
                    Median(l.floor) * 1e3, Median(l.ratio));
        std::printf("  %s %6llu outermost lock takes; bare take+release x that many: %6.1f ms;"
                    " ratio to flushes and lock takes %.2f\n",
                    l.what, static_cast<unsigned long long>(l.run.lockWaits), Median(l.locks) * 1e3,
                    Median(l.lockRatio));
        std::printf("  %s %6zu writes, length changes and flushes of its own, made again bare: %6.1f ms;"
                    " ratio to its own file work %.2f\n",
                    l.what, l.run.steps.size(), Median(l.replay) * 1e3, Median(l.replayRatio));
    }
    // The peer: the same record operations, each way, and our publication's time over each.
#if ZERV_SQLITE_PEER
    const char* peer = sqlite3_libversion();
#else
    const char* peer = nullptr;
#endif
#ifdef _WIN32
    const char* platform = "this Win32 build (under Wine: the peer compiled from Debian's source for Win32)";
#else
    const char* platform = "this native build (the peer: Debian's library)";
#endif
    std::printf("the publication's own record operations, one store session or SQLite transaction per host call "
                "(%zu calls), in %s%s%s:\n",
                opsFresh.size(), platform, peer ? ", SQLite " : ", without SQLite (not built)", peer ? peer : "");
    for (const auto& o : {std::make_pair("fresh", &opsFresh), std::make_pair("again", &opsAgain)}) {
        uint64_t counts[4] = {}, written = 0;
        std::string perCall;
        for (const CallOps& call : *o.second) {
            perCall += (perCall.empty() ? "" : "+") + std::to_string(call.size());
            for (const RecordOp& op : call) {
                ++counts[op.kind];
                written += op.bytes.size();
            }
        }
        std::printf("  %s: %llu exists, %llu reads, %llu writes (%llu bytes), %llu deletes; per call %s\n", o.first,
                    static_cast<unsigned long long>(counts[RecordOp::kExists]),
                    static_cast<unsigned long long>(counts[RecordOp::kRead]),
                    static_cast<unsigned long long>(counts[RecordOp::kWrite]),
                    static_cast<unsigned long long>(written),
                    static_cast<unsigned long long>(counts[RecordOp::kDelete]), perCall.c_str());
    }
    std::printf("  %-40s %10s %8s %10s %8s   %s\n", "", "fresh ms", "flushes", "again ms", "flushes",
                "our publication / it, fresh and again (below 1: ours is faster)");
    for (const Variant& var : variants) {
        if (var.failed || var.fresh.empty()) {
            std::printf("  %-40s failed, see above\n", var.name.c_str());
            continue;
        }
        std::printf("  %-40s %10.2f %8llu %10.2f %8llu", var.name.c_str(), Median(var.fresh) * 1e3,
                    static_cast<unsigned long long>(var.flushesFresh), Median(var.again) * 1e3,
                    static_cast<unsigned long long>(var.flushesAgain));
        if (&var != &variants[0]) {
            // Paired round by round, so that a slow spell of the disk falls on both sides of a ratio.
            std::vector<double> ra, rb;
            for (size_t r = 0; r < var.fresh.size() && r < variants[0].fresh.size(); ++r) {
                ra.push_back(variants[0].fresh[r] / var.fresh[r]);
                rb.push_back(variants[0].again[r] / var.again[r]);
            }
            std::printf("   %6.3f %6.3f", Median(ra), Median(rb));
        }
        std::printf("\n");
    }
    std::printf("  (flushes: ours, the store's flush calls as the counting backend saw them; SQLite's, its VFS's "
                "syncs)\n");
#ifndef _WIN32
    // Under Wine the two counts are the fsyncs that strace sees; here both sides also sync directories
    // that no counted call shows (SQLite in the sync of a new journal or WAL, the store after creating
    // its bag).
    std::printf("  (natively a count here can be below the fsyncs that strace sees: directory syncs are inside "
                "them or outside the counted calls)\n");
#endif
    bool anyFailed = false;
    for (const Variant& var : variants) anyFailed = anyFailed || var.failed;
    std::printf("calls per publication:\n");
    for (const auto& l : lines) PrintCalls(l.what, l.run);
    // One more round with the clock read around every call, apart from the timed ones: what it costs
    // would count against the publication.
    std::filesystem::remove(bag);
    const Run timedFresh = Publication(bag, env, kFullPorts, nullptr, &timing);
    const Run timedAgain = Publication(bag, env, kFullPorts, nullptr, &timing);
    std::printf("time inside the system's calls (lock takes apart), one more round, ms:\n");
    PrintCallTimes(lines[0].what, timedFresh);
    PrintCallTimes(lines[1].what, timedAgain);

    // Growth: the same publication with fewer parallel port instances.
    const uint32_t sizes[] = {16, 32, 64, 128, kFullPorts};
    const int growthRounds = std::max(1, (rounds + 1) / 2);
    std::vector<double> x, tFresh, tAgain, waits, reads, flushes;
    std::printf("growth with the parallel port instances, median of %d rounds:\n", growthRounds);
    std::printf("  %5s %10s %10s %10s %8s %8s\n", "ports", "fresh ms", "again ms", "outermost", "reads", "flushes");
    for (uint32_t ports : sizes) {
        std::vector<double> a, b;
        Run run;
        for (int r = 0; r < growthRounds; ++r) {
            std::filesystem::remove(bag);
            run = Publication(bag, env, ports);
            a.push_back(run.seconds);
            b.push_back(Publication(bag, env, ports).seconds);
        }
        std::filesystem::remove(bag);
        x.push_back(ports);
        tFresh.push_back(Median(a));
        tAgain.push_back(Median(b));
        waits.push_back(static_cast<double>(std::max<uint64_t>(1, run.lockWaits)));
        reads.push_back(static_cast<double>(std::max<uint64_t>(1, run.Count(BagCall::kRead))));
        flushes.push_back(static_cast<double>(std::max<uint64_t>(1, run.Count(BagCall::kFlush))));
        std::printf("  %5u %10.1f %10.1f %10llu %8llu %8llu\n", ports, tFresh.back() * 1e3, tAgain.back() * 1e3,
                    static_cast<unsigned long long>(run.lockWaits),
                    static_cast<unsigned long long>(run.Count(BagCall::kRead)),
                    static_cast<unsigned long long>(run.Count(BagCall::kFlush)));
    }
    std::printf("  growth exponent, %u to %u instances: time fresh n^%.2f, again n^%.2f;"
                " fresh: outermost lock takes n^%.2f, reads n^%.2f, flushes n^%.2f\n",
                sizes[0], kFullPorts, Exponent(x, tFresh), Exponent(x, tAgain), Exponent(x, waits),
                Exponent(x, reads), Exponent(x, flushes));
    return anyFailed ? 1 : 0;
}
