// Inside the device-library stand-in: the library's lock over its state
// (library.h says what it guards and who holds it). It lives in the same
// word as the calls in flight (in_flight.h), so that a C call marks itself
// in flight and takes the lock in one step, and lets go of both in one.
// BasicLockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any take it. Waiting for it yields the processor.
#pragma once

namespace simdv {

class StateLock {
  public:
    void lock();
    void unlock();
};

// The one lock.
StateLock& TheLock();

}  // namespace simdv
