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
//   dmi_publish_bench [directory] [rounds] [again]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"
#include "bagfile/forwarding_bag_env.h"
#include "dmi/dmi_publication.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFullPorts = 255;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One host call, as SING_FillDMIInfo makes it: the open and the groups in one transaction.
void Session(const std::string& path, FaultBagEnv& env, int gatherer, uint32_t ports) {
    BagFile store(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 0, &env);
    BagFile::Transaction call(&store);
    store.OpenNow();
    switch (gatherer) {
        case 0:
            PublishKeyboardDescription(&store, "Enhanced 101- or 102-key keyboard");
            break;
        case 1:
            PublishVideoGroup(&store, 16u << 20, 16777216, 768, 1024);
            break;
        case 2:
            PublishPortGroups(&store, ports, 2, 0, 0x0001);
            break;
        default:
            PublishMouseGroup(&store, 2, 1, 3);
            break;
    }
    call.Commit();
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

Run Publication(const std::string& path, FaultBagEnv& env, uint32_t ports, RecordingEnv* recorder = nullptr,
                TimingEnv* timing = nullptr) {
    env.Reset();
    if (timing) timing->Time(true);
    Run run;
    std::error_code none;
    run.startLength = std::filesystem::exists(path, none) ? std::filesystem::file_size(path, none) : 0;
    if (recorder) recorder->Record(true);
    const Clock::time_point start = Clock::now();
    for (int g = 0; g < 4; ++g) {
        Session(path, env, g, ports);
    }
    run.seconds = Seconds(start);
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
    // Publication and floor alternate round by round, so that a slow spell of the disk hits both.
    std::vector<double> fresh, again, floorFresh, floorAgain, ratioFresh, ratioAgain;
    std::vector<double> locksFresh, locksAgain, lockRatioFresh, lockRatioAgain;
    std::vector<double> replayFresh, replayAgain, replayRatioFresh, replayRatioAgain;
    Run lastFresh, lastAgain;
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove(bag);
        lastFresh = Publication(bag, env, kFullPorts, &recorder);
        // The bags of the first round stay beside it, for comparing builds byte for byte.
        if (r == 0) Keep(bag, dir / "dmi-bench-fresh.bag");
        lastAgain = Publication(bag, env, kFullPorts, &recorder);
        if (r == 0) Keep(bag, dir / "dmi-bench-again.bag");
        fresh.push_back(lastFresh.seconds);
        again.push_back(lastAgain.seconds);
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
    }
    const uint64_t size = std::filesystem::file_size(bag);
    std::filesystem::remove(bag);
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
    return 0;
}
