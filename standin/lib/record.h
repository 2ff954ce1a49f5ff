// A thread-safe list of recorded calls, for stand-in functions that the DLL calls.
#pragma once
#include <windows.h>

#include <vector>

namespace standin {

// Collects values in arrival order behind one slim reader/writer lock: changes take it
// exclusively, queries share it.
template <class T>
class Recorder {
public:
    void add(const T& v) {
        AcquireSRWLockExclusive(&lock_);
        items_.push_back(v);
        ReleaseSRWLockExclusive(&lock_);
    }
    // Hands out a copy, so the caller can walk it without the lock while other threads go on
    // adding.
    std::vector<T> all() const {
        AcquireSRWLockShared(&lock_);
        std::vector<T> copy = items_;
        ReleaseSRWLockShared(&lock_);
        return copy;
    }
    size_t size() const {
        AcquireSRWLockShared(&lock_);
        size_t n = items_.size();
        ReleaseSRWLockShared(&lock_);
        return n;
    }
    void clear() {
        AcquireSRWLockExclusive(&lock_);
        items_.clear();
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    // Mutable so that the const queries can lock it.
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    std::vector<T> items_;
};

}  // namespace standin
