// Sleeping on an atomic word until it changes, and waking those asleep on it: std::atomic's own
// wait where the system gives it one (a futex on Linux), WaitOnAddress on Windows, where the
// MinGW C++ library has no system wait and its own can miss a wake-up (a pool worker asleep on
// a step that came: the run stood still). Any thread.
#pragma once

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quv::run {

// Returns once `word` may no longer hold `old`; the wake-up can be spurious, so the caller
// loads the word again (acquire) and decides.
template <typename T>
void sleep_while_equal(const std::atomic<T> &word, T old) {
#ifdef _WIN32
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free,
                "the word's address is the value's");
  WaitOnAddress(const_cast<std::atomic<T> *>(&word), &old, sizeof old, INFINITE);
#else
  word.wait(old, std::memory_order_acquire);
#endif
}

template <typename T>
void wake_one(std::atomic<T> &word) {
#ifdef _WIN32
  WakeByAddressSingle(&word);
#else
  word.notify_one();
#endif
}

template <typename T>
void wake_all(std::atomic<T> &word) {
#ifdef _WIN32
  WakeByAddressAll(&word);
#else
  word.notify_all();
#endif
}

}  // namespace quv::run
