// The store's only door to the operating system: one open file, one re-entrant lock, and the factory
// that makes them. One backend per OS (win32_bag_env.cpp, posix_bag_env.cpp); tests wrap a backend to
// count calls and inject failures (fault_bag_env.h).

#ifndef ZERV_BAGFILE_BAG_ENV_H_
#define ZERV_BAGFILE_BAG_ENV_H_

#include <cstdint>
#include <memory>

// An open bag file. Offsets are absolute; the file is closed when the object goes.
class BagHandle {
public:
    virtual ~BagHandle() = default;
    // Positioned transfers; the result is the number of bytes moved (short means failure).
    virtual uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) = 0;
    virtual uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) = 0;
    // The file's length; false if it cannot be told.
    virtual bool Size(uint64_t* size) = 0;
    // Cuts or extends the file to the given length.
    virtual bool SetEnd(uint32_t size) = 0;
    // Pushes everything written so far to the disk.
    virtual bool Flush() = 0;
};

// A lock that the thread holding it may take again; every Lock is matched by one Unlock.
class BagLock {
public:
    virtual ~BagLock() = default;
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
};

// kBusy: the file exists but another process holds it (a sharing violation, or its lock is taken);
// worth waiting for, unlike kFailed.
enum class BagOpenResult { kOpened, kMissing, kBusy, kFailed };

class BagEnv {
public:
    virtual ~BagEnv() = default;
    // Opens an existing file for random access. Writable: read and write, no sharing at all while it is
    // open; read-only: read access, shared with other readers. kMissing only when the file does not
    // exist, so that the caller never replaces a file that exists but is busy or protected.
    virtual BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) = 0;
    // Creates a new empty file, read and write, not shared. Fails if the file exists already.
    virtual bool Create(const char* path, std::unique_ptr<BagHandle>* handle) = 0;
    // Removes a file that this process created and could not initialise, or one it has finished with.
    virtual bool Remove(const char* path) = 0;
    // Gives a file its final name, never replacing one: false, with both names as they were, when the
    // target exists already. Both names lie in the same directory. Durable once it returns true.
    virtual bool Rename(const char* from, const char* to) = 0;
    // Removes a file that nobody holds open (one a creation cut short left behind), and never one that
    // another process is building: false then.
    virtual bool RemoveUnused(const char* path) { return Remove(path); }
    // Gives the new file `from`, which *file holds (from Create), the name `to` as Rename does, and
    // closes it. A backend whose files can be removed while held names the file it holds, not whatever
    // lies under `from` by then.
    virtual bool Publish(std::unique_ptr<BagHandle>* file, const char* from, const char* to) {
        file->reset();
        return Rename(from, to);
    }
    // Makes the creations, renames and removals made so far in the directory of `path` durable. POSIX
    // needs a flush of the directory for that; on Win32 a file's own flush carries its name with it, and
    // there is nothing to call.
    virtual bool FlushDir(const char* /*path*/) { return true; }
    // Waits before a retry; tests replace it so that waiting costs them no time.
    virtual void Sleep(uint32_t milliseconds) = 0;
    // Null when no lock can be had.
    virtual std::unique_ptr<BagLock> NewLock() = 0;

    // This platform's own backend; lives for the whole program.
    static BagEnv* Default();
};

#endif  // ZERV_BAGFILE_BAG_ENV_H_
