#pragma once
// A value shared between threads, reached only under its lock.

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/result.hpp"

namespace app_lib {

// A throw out of the function that holds the value poisons it: the value may
// be half changed, so every later access fails with the given error instead.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string poisoned_error) : poisoned_error_(std::move(poisoned_error)) {}

  // Runs fn on the value under the lock; what fn returns, or the error once
  // the value is poisoned.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, T&>;
    const std::lock_guard lock(mutex_);
    if (poisoned_) return runtime::Result<R>(runtime::fail(poisoned_error_));
    const PoisonOnThrow guard(poisoned_);
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)(value_);
      return runtime::Result<void>();
    } else {
      return runtime::Result<R>(std::forward<F>(fn)(value_));
    }
  }

 private:
  class PoisonOnThrow {
   public:
    explicit PoisonOnThrow(bool& poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    PoisonOnThrow(const PoisonOnThrow&) = delete;
    PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;
    PoisonOnThrow(PoisonOnThrow&&) = delete;
    PoisonOnThrow& operator=(PoisonOnThrow&&) = delete;
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

   private:
    bool& poisoned_;
    int exceptions_;
  };

  const std::string poisoned_error_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};              // guarded by mutex_
};

}  // namespace app_lib
