// Store and SQLite side by side on the same keyed workload, on real files in a temporary directory:
// durable (every write flushed; SQLite at synchronous=FULL) and CPU-bound (a backend whose flush does
// nothing; SQLite at synchronous=OFF). Each store benchmark runs right after SQLite's of the same
// operation and size and carries the ratio of the two times as its counter vsSqlite, in the console
// and in JSON alike. Beside the time, the store's OS calls per operation come from the counting
// backend, set against the least the format needs: a Read reads its record's bytes at the least, and
// every read beyond that (indexReads) is one of the index; the writes and flushes are the ones the
// format's algorithm makes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"
#include "bagfile/forwarding_bag_env.h"
#include "le_bytes.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSignature = 0x444D4931;
constexpr uint32_t kEntries = 20;

std::vector<uint8_t> Record(std::mt19937& rng) {
    std::vector<uint8_t> r(50 + rng() % 251);
    for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
    return r;
}

// The image grows as it is written: a block's words go in ahead of the records behind it.
void Place32(Bytes& f, size_t at, uint32_t v) {
    if (f.size() < at + 4) f.resize(at + 4);
    Put32(f, at, v);
}

class Scratch {
public:
    Scratch() {
        dir_ = fs::temp_directory_path() / ("zerv-bench-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

Scratch& Dir() {
    static Scratch s;
    return s;
}

// A store of n records under keys 0..n-1, laid out as the store itself lays out appended records
// (each block followed by the data of its records), written directly so that set-up stays quick.
std::string MakeStore(uint32_t n) {
    std::string path = Dir().Path("bench.bag");
    std::mt19937 rng(n);
    std::vector<uint8_t> f;
    Place32(f, 0, kSignature);
    Place32(f, 4, 0xFE348911);
    Place32(f, 8, kEntries);
    Place32(f, 12, 16);
    const uint32_t blockSize = 4 + 12 * kEntries;
    uint32_t block = 16;
    for (uint32_t first = 0; first < n || first == 0; first += kEntries) {
        uint32_t at = block + blockSize;
        for (uint32_t i = 0; i < kEntries; ++i) {
            uint32_t key = first + i;
            uint32_t e = block + 4 + 12 * i;
            if (key < n) {
                std::vector<uint8_t> r = Record(rng);
                Place32(f, e, key);
                Place32(f, e + 4, at);
                Place32(f, e + 8, static_cast<uint32_t>(r.size()));
                f.resize(at);
                f.insert(f.end(), r.begin(), r.end());
                at += static_cast<uint32_t>(r.size());
            } else {
                Place32(f, e, 0xFFFFFFFF);
                Place32(f, e + 4, 0);
                Place32(f, e + 8, 0);
            }
        }
        bool last = first + kEntries >= n;
        Place32(f, block, last ? 0 : at);
        f.resize(at);
        block = at;
        if (last) break;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return path;
}

// The same files, but a flush returns at once: what the store costs when the disk does not.
class NoFlushEnv : public ForwardingEnv {
public:
    NoFlushEnv() : ForwardingEnv(BagEnv::Default()) {}
    // A directory's flush is a flush too.
    bool FlushDir(const char*) override { return true; }

private:
    class Handle : public ForwardingHandle {
    public:
        using ForwardingHandle::ForwardingHandle;
        bool Flush() override { return true; }
    };
    void Wrap(const char*, std::unique_ptr<BagHandle>* handle) override { handle->reset(new Handle(std::move(*handle))); }
};

const BagCall kCounted[] = {BagCall::kRead, BagCall::kWrite, BagCall::kFlush, BagCall::kSetEnd, BagCall::kSize,
                            BagCall::kOpen, BagCall::kLock};
const char* const kCountedNames[] = {"reads", "writes", "flushes", "setEnds", "sizes", "opens", "lockTakes"};
constexpr int kCountedKinds = sizeof(kCounted) / sizeof(kCounted[0]);

struct CallSnapshot {
    uint64_t calls[kCountedKinds];
    uint64_t lockWaits;
    explicit CallSnapshot(const FaultBagEnv& env) : lockWaits(env.OutermostLocks()) {
        for (int i = 0; i < kCountedKinds; ++i) calls[i] = env.Count(kCounted[i]);
    }
};

// OS calls made while the clock ran, per timed operation.
struct CallTally {
    uint64_t calls[kCountedKinds] = {};
    uint64_t lockWaits = 0;
    void Add(const CallSnapshot& a, const CallSnapshot& b) {
        for (int i = 0; i < kCountedKinds; ++i) calls[i] += b.calls[i] - a.calls[i];
        lockWaits += b.lockWaits - a.lockWaits;
    }
    // minReads: the reads per operation that the format cannot avoid.
    void Report(benchmark::State& state, double minReads) const {
        auto avg = benchmark::Counter::kAvgIterations;
        for (int i = 0; i < kCountedKinds; ++i) {
            state.counters[kCountedNames[i]] = benchmark::Counter(static_cast<double>(calls[i]), avg);
        }
        // Takes that did not find the lock held by their own thread: with the Win32 backend, mutex waits.
        state.counters["lockWaits"] = benchmark::Counter(static_cast<double>(lockWaits), avg);
        const double iterations = static_cast<double>(state.iterations());
        const double extra = static_cast<double>(calls[0]) - minReads * iterations;
        state.counters["minReads"] = minReads;
        state.counters["indexReads"] = benchmark::Counter(extra > 0 ? extra : 0, avg);
    }
};

enum class Op { kWrite, kRead, kExists, kDelete, kCompact };

void RunBag(benchmark::State& state, Op op, bool flush) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::string path = MakeStore(n);
    NoFlushEnv noFlush;
    FaultBagEnv env(flush ? BagEnv::Default() : &noFlush);
    // Held open for the whole run, as the product holds it for one call: the constructor's open.
    BagFile bag(path.c_str(), 0, kSignature, kEntries, 0xFFFFFFFF, 0, 1, &env);
    std::mt19937 rng(42);
    std::vector<uint8_t> buffer(400);
    CallTally tally;
    for (auto _ : state) {
        uint32_t key = static_cast<uint32_t>(rng() % n);
        std::vector<uint8_t> r = Record(rng);
        if (op == Op::kDelete || op == Op::kCompact) {
            // Un-timed: a record to delete, or some disorder for the compaction to sort out.
            state.PauseTiming();
            if (op == Op::kCompact) bag.Delete(key);
            if (!bag.Write(key, r.data(), static_cast<uint32_t>(r.size()))) state.SkipWithError("write failed");
            state.ResumeTiming();
        }
        CallSnapshot before(env);
        switch (op) {
            case Op::kWrite:
                benchmark::DoNotOptimize(bag.Write(key, r.data(), static_cast<uint32_t>(r.size())));
                break;
            case Op::kRead: {
                uint32_t length = static_cast<uint32_t>(buffer.size());
                benchmark::DoNotOptimize(bag.Read(key, buffer.data(), &length));
                break;
            }
            case Op::kExists:
                benchmark::DoNotOptimize(bag.Exists(key));
                break;
            case Op::kDelete:
                benchmark::DoNotOptimize(bag.Delete(key));
                break;
            case Op::kCompact:
                bag.Compact();
                break;
        }
        tally.Add(before, CallSnapshot(env));
    }
    // Every timed Read finds its key: its record's bytes are the one read it cannot do without.
    tally.Report(state, op == Op::kRead ? 1 : 0);
    state.counters["records"] = n;
}

void BagBench(benchmark::State& state, Op op) { RunBag(state, op, true); }
void BagBenchNoFlush(benchmark::State& state, Op op) { RunBag(state, op, false); }

// SQLite with one transaction per operation: durable, or with synchronous=OFF never flushed.
class Sqlite {
public:
    Sqlite(uint32_t n, bool flush) {
        std::string path = Dir().Path("bench.sqlite");
        fs::remove(path);
        sqlite3_open(path.c_str(), &db_);
        Exec(flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
        Exec("CREATE TABLE bag (key INTEGER PRIMARY KEY, data BLOB)");
        std::mt19937 rng(n);
        Exec("BEGIN");
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO bag (key, data) VALUES (?, ?)", -1, &put_, nullptr);
        for (uint32_t k = 0; k < n; ++k) Put(k, Record(rng));
        Exec("COMMIT");
        sqlite3_prepare_v2(db_, "SELECT data FROM bag WHERE key = ?", -1, &get_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT 1 FROM bag WHERE key = ?", -1, &has_, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM bag WHERE key = ?", -1, &del_, nullptr);
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : {put_, get_, has_, del_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    bool Put(uint32_t key, const std::vector<uint8_t>& r) {
        sqlite3_bind_int64(put_, 1, key);
        sqlite3_bind_blob(put_, 2, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
        return Step(put_) == SQLITE_DONE;
    }
    bool Get(uint32_t key, std::vector<uint8_t>* out) {
        sqlite3_bind_int64(get_, 1, key);
        bool found = sqlite3_step(get_) == SQLITE_ROW;
        if (found) {
            const void* p = sqlite3_column_blob(get_, 0);
            size_t len = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
            std::memcpy(out->data(), p, std::min(len, out->size()));
        }
        sqlite3_reset(get_);
        return found;
    }
    bool Has(uint32_t key) {
        sqlite3_bind_int64(has_, 1, key);
        return Step(has_) == SQLITE_ROW;
    }
    bool Del(uint32_t key) {
        sqlite3_bind_int64(del_, 1, key);
        return Step(del_) == SQLITE_DONE;
    }

private:
    static int Step(sqlite3_stmt* s) {
        int r = sqlite3_step(s);
        sqlite3_reset(s);
        return r;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *has_ = nullptr, *del_ = nullptr;
};

void RunSqlite(benchmark::State& state, Op op, bool flush) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Sqlite db(n, flush);
    std::mt19937 rng(42);
    std::vector<uint8_t> buffer(400);
    for (auto _ : state) {
        uint32_t key = static_cast<uint32_t>(rng() % n);
        std::vector<uint8_t> r = Record(rng);
        if (op == Op::kDelete || op == Op::kCompact) {
            state.PauseTiming();
            if (op == Op::kCompact) db.Del(key);
            db.Put(key, r);
            state.ResumeTiming();
        }
        switch (op) {
            case Op::kWrite:
                benchmark::DoNotOptimize(db.Put(key, r));
                break;
            case Op::kRead:
                benchmark::DoNotOptimize(db.Get(key, &buffer));
                break;
            case Op::kExists:
                benchmark::DoNotOptimize(db.Has(key));
                break;
            case Op::kDelete:
                benchmark::DoNotOptimize(db.Del(key));
                break;
            case Op::kCompact:
                db.Exec("VACUUM");
                break;
        }
    }
    state.counters["records"] = n;
}

void SqliteBench(benchmark::State& state, Op op) { RunSqlite(state, op, true); }
void SqliteBenchNoFlush(benchmark::State& state, Op op) { RunSqlite(state, op, false); }

// Passes every run on to the reporter it wraps, with the ratio of the store's time to SQLite's for the
// same operation and size added to the store's runs (SQLite's of the pair runs first).
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    explicit RatioReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner) : inner_(std::move(inner)) {}
    bool ReportContext(const Context& context) override {
        // The library points this reporter at its stream (the output file, say) before the first call.
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&GetErrorStream());
        return inner_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        for (Run& run : out) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const double time = run.GetAdjustedRealTime();
            if (name.rfind("Sqlite", 0) == 0) {
                sqlite_[name.substr(6)] = time;
            } else if (name.rfind("Bag", 0) == 0) {
                auto other = sqlite_.find(name.substr(3));
                if (other != sqlite_.end() && other->second > 0) {
                    run.counters["vsSqlite"] = benchmark::Counter(time / other->second);
                }
            }
        }
        inner_->ReportRuns(out);
    }
    void Finalize() override { inner_->Finalize(); }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::map<std::string, double> sqlite_;
};

std::unique_ptr<benchmark::BenchmarkReporter> MakeReporter(const std::string& format) {
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
    // Counters inline: the two of a pair have different ones, and a table would repeat its header.
    return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
}

// The value of --name=value among the arguments, or fallback.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    std::string value = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
    }
    return value;
}

using BenchFunction = void (*)(benchmark::State&, Op);

void Register(const char* family, BenchFunction function, const char* opName, Op op, int n) {
    benchmark::RegisterBenchmark((std::string(family) + "/" + opName).c_str(),
                                 [function, op](benchmark::State& state) { function(state, op); })
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    const struct {
        const char* name;
        Op op;
    } ops[] = {{"Write", Op::kWrite}, {"Read", Op::kRead}, {"Exists", Op::kExists}, {"Delete", Op::kDelete},
               {"Compact", Op::kCompact}};
    // Pairs side by side, so that the two of a pair meet the same state of the disk.
    for (const auto& o : ops) {
        for (int n : {10, 100, 1000, 10000}) {
            Register("SqliteBench", SqliteBench, o.name, o.op, n);
            Register("BagBench", BagBench, o.name, o.op, n);
        }
        for (int n : {10, 100, 1000, 10000}) {
            Register("SqliteBenchNoFlush", SqliteBenchNoFlush, o.name, o.op, n);
            Register("BagBenchNoFlush", BagBenchNoFlush, o.name, o.op, n);
        }
    }
    // Read before Initialize, which takes the library's own flags out of argv.
    const std::string format = Flag(argc, argv, "benchmark_format", "console");
    const std::string out = Flag(argc, argv, "benchmark_out", "");
    const std::string outFormat = Flag(argc, argv, "benchmark_out_format", "json");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter display(MakeReporter(format));
    if (out.empty()) {
        benchmark::RunSpecifiedBenchmarks(&display);
    } else {
        RatioReporter file(MakeReporter(outFormat));
        benchmark::RunSpecifiedBenchmarks(&display, &file);
    }
    benchmark::Shutdown();
    return 0;
}
