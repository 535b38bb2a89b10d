#pragma once
// A headless application and a handle to it: the test owns the App, whose end
// shuts the async runtime down (its tasks dropped, its threads joined).

#include <stdexcept>
#include <utility>

#include "runtime/app.hpp"

namespace test_support {

class HeadlessApp : public runtime::AppHandle {
 public:
  explicit HeadlessApp(runtime::App app) : AppHandle(app.handle()), app_(std::move(app)) {}

  // A plain handle, for a task to hold.
  [[nodiscard]] runtime::AppHandle handle() const { return runtime::AppHandle(inner()); }

  // The App's copy and this handle's.
  static constexpr long kOwnCopies = 2;

 private:
  runtime::App app_;
};

inline HeadlessApp build_headless(runtime::Builder& builder, runtime::Context context = {},
                                  runtime::Paths paths = {}) {
  auto app = builder.build_headless(std::move(context), std::move(paths));
  if (!app) throw std::runtime_error(app.error().message);
  return HeadlessApp(std::move(*app));
}

}  // namespace test_support
