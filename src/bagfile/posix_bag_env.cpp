// The POSIX backend: the same contract as the Win32 one in POSIX terms. Share mode 0 becomes an
// exclusive flock held while the file is open, FILE_SHARE_READ a shared one, FlushFileBuffers fsync.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <new>
#include <string>

#include "bagfile/bag_env.h"

namespace {

class PosixBagHandle : public BagHandle {
public:
    explicit PosixBagHandle(int fd) : fd_(fd) {}
    ~PosixBagHandle() override { close(fd_); }
    PosixBagHandle(const PosixBagHandle&) = delete;
    PosixBagHandle& operator=(const PosixBagHandle&) = delete;

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        uint32_t done = 0;
        while (done < count) {
            ssize_t n = pread(fd_, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset) + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint32_t>(n);
        }
        return done;
    }

    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        uint32_t done = 0;
        while (done < count) {
            ssize_t n = pwrite(fd_, static_cast<const char*>(data) + done, count - done,
                               static_cast<off_t>(offset) + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint32_t>(n);
        }
        return done;
    }

    bool Size(uint64_t* size) override {
        struct stat st;
        if (fstat(fd_, &st) != 0 || st.st_size < 0) return false;
        *size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // A growth takes its room on the disk at once, as SetEndOfFile does on Win32, so that the writes
    // into it cannot run out of room later; a file system without that just extends the file.
    bool SetEnd(uint32_t size) override {
        struct stat st;
        if (fstat(fd_, &st) == 0 && st.st_size < static_cast<off_t>(size)) {
            const int r = posix_fallocate(fd_, st.st_size, static_cast<off_t>(size) - st.st_size);
            if (r == 0) return true;
            if (r != EOPNOTSUPP && r != EINVAL) return false;
        }
        return ftruncate(fd_, static_cast<off_t>(size)) == 0;
    }

    bool Flush() override { return fsync(fd_) == 0; }
    int Descriptor() const { return fd_; }

private:
    int fd_;
};

class PosixBagLock : public BagLock {
public:
    PosixBagLock() = default;
    ~PosixBagLock() override {
        if (ready_) pthread_mutex_destroy(&mutex_);
    }
    PosixBagLock(const PosixBagLock&) = delete;
    PosixBagLock& operator=(const PosixBagLock&) = delete;

    bool Init() {
        pthread_mutexattr_t attr;
        if (pthread_mutexattr_init(&attr) != 0) return false;
        // Robust: a thread that ends holding it hands it on to the next waiter, as an abandoned
        // Win32 mutex does, instead of leaving every other thread waiting for good.
        bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(&mutex_, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
        ready_ = ok;
        return ok;
    }
    bool Lock() override {
        int r = pthread_mutex_lock(&mutex_);
        if (r == EOWNERDEAD) r = pthread_mutex_consistent(&mutex_);
        return r == 0;
    }
    void Unlock() override { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
    bool ready_ = false;
};

// Takes the lock that stands for the Win32 share mode, or gives the descriptor back. A lock that
// another process holds is kBusy, as a sharing violation is on Win32.
BagOpenResult Adopt(int fd, bool shared, std::unique_ptr<BagHandle>* handle, bool randomAccess = true) {
    int r;
    do {
        r = flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    bool busy = r != 0 && errno == EWOULDBLOCK;
    if (r == 0) {
        if (randomAccess) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        handle->reset(new (std::nothrow) PosixBagHandle(fd));
        if (*handle) return BagOpenResult::kOpened;
    }
    close(fd);
    return busy ? BagOpenResult::kBusy : BagOpenResult::kFailed;
}

bool SameFile(int fd, const char* path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A creation, rename or removal is durable only once the directory that holds the name is.
bool SyncDirectoryOf(const char* path) {
    std::string dir(path);
    std::string::size_type slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

class PosixBagEnv : public BagEnv {
public:
    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override {
        int fd = open(path, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? BagOpenResult::kMissing : BagOpenResult::kFailed;
        return Adopt(fd, readOnly, handle);
    }

    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A new file is written front to back: no advice to give.
        return fd >= 0 && Adopt(fd, false, handle, false) == BagOpenResult::kOpened;
    }

    bool Remove(const char* path) override { return unlink(path) == 0; }
    // unlink() takes a file that another process holds and is still writing; the lock it holds says so.
    bool RemoveUnused(const char* path) override {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        bool removed = false;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            removed = SameFile(fd, path) && unlink(path) == 0;
        }
        close(fd);
        return removed;
    }
    // Named while it is held, so that no other creator can have removed it meanwhile; and only if the
    // name still is that file (another may have removed it before our lock was taken).
    bool Publish(std::unique_ptr<BagHandle>* file, const char* from, const char* to) override {
        auto* held = dynamic_cast<PosixBagHandle*>(file->get());
        bool linked = (held == nullptr || SameFile(held->Descriptor(), from)) && link(from, to) == 0;
        if (linked) {
            unlink(from);
            SyncDirectoryOf(to);
        }
        file->reset();
        return linked;
    }

    // link() refuses an existing target, which rename() would replace.
    bool Rename(const char* from, const char* to) override {
        if (link(from, to) != 0) return false;
        unlink(from);
        SyncDirectoryOf(to);
        return true;
    }

    bool FlushDir(const char* path) override { return SyncDirectoryOf(path); }
    void Sleep(uint32_t milliseconds) override {
        struct timespec ts;
        ts.tv_sec = milliseconds / 1000;
        ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }

    std::unique_ptr<BagLock> NewLock() override {
        std::unique_ptr<PosixBagLock> lock(new (std::nothrow) PosixBagLock);
        if (!lock || !lock->Init()) return nullptr;
        return lock;
    }
};

}  // namespace

BagEnv* BagEnv::Default() {
    static PosixBagEnv env;
    return &env;
}
