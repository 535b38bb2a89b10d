#pragma once
// A callable that may own what cannot be copied (a call's responder, a GObject
// reference): moved, never copied. Empty when made empty or moved from.

#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;

  template <class F, class Fn = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<Fn, UniqueFunction> &&
                                     std::is_invocable_r_v<R, Fn&, Args...>>>
  UniqueFunction(F&& fn)  // NOLINT(google-explicit-constructor): stands in for std::function
      : target_(new Fn(std::forward<F>(fn)), [](void* p) { delete static_cast<Fn*>(p); }),
        call_([](void* p, Args... args) -> R {
          return (*static_cast<Fn*>(p))(std::forward<Args>(args)...);
        }) {}

  // Calling an empty function is a bug.
  R operator()(Args... args) { return call_(target_.get(), std::forward<Args>(args)...); }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  std::unique_ptr<void, void (*)(void*)> target_{nullptr, nullptr};
  R (*call_)(void*, Args...) = nullptr;
};

}  // namespace runtime
