// Holds a store's lock for a scope. A lock that is missing or cannot be taken fails the operation.

#ifndef ZERV_BAGFILE_HELD_LOCK_H_
#define ZERV_BAGFILE_HELD_LOCK_H_

#include "bagfile/bag_env.h"

class Held {
public:
    explicit Held(BagLock* lock) : lock_(lock), held_(lock != nullptr && lock->Lock()) {}
    ~Held() {
        if (held_) lock_->Unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return held_; }

private:
    BagLock* lock_;
    bool held_;
};

#endif  // ZERV_BAGFILE_HELD_LOCK_H_
