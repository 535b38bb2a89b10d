/*
 * Decides who answers a page's call. An access check comes first, then the table of runtime
 * operations, then the program's own handler, and a call that none of them takes is rejected as
 * not found. The table is built once and shared by every caller.
 */
#include "bridge.hpp"

#include <string>
#include <vector>

#include "platform.hpp"
#include "runtime/access.hpp"

namespace runtime {

// Names come out in the map's sorted order, including those that only answer "not supported".
std::vector<std::string> access::offered_operations() {
  std::vector<std::string> names;
  for (const auto& [name, operation] : detail::operations()) names.push_back(name);
  return names;
}

namespace detail {

Operation not_supported() {
  return [](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    invoke.reject(std::string(not_supported_here));
  };
}

const OperationTable& operations() {
  // Initialising a function-local static is thread-safe, and the table is const afterwards, so
  // lookups need no lock.
  static const OperationTable table = [] {
    OperationTable t;
    // The getter runs at call time on the calling app's context, so the table itself holds no
    // application data.
    auto text = [](auto get) {
      return [get](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
        invoke.resolve(get(app->context));
      };
    };
    t["app.name"] = text([](const Context& c) { return c.product_name; });
    t["app.version"] = text([](const Context& c) { return c.version; });
    t["app.identifier"] = text([](const Context& c) { return c.identifier; });
    t["app.bundle_type"] = text([](const Context&) { return std::string("app"); });
    t["app.runtime_version"] = text([](const Context&) { return std::string(RUNTIME_VERSION); });
    // Mobile systems' window identities; no desktop has them.
    t["window.activity_name"] = not_supported();
    t["window.scene_identifier"] = not_supported();
    add_path_operations(t);
    add_updater_operations(t);
    add_platform_operations(t);
    add_page_operations(t);
    return t;
  }();
  return table;
}

void handle_call(const std::shared_ptr<AppInner>& app, Invoke invoke) {
  // Checked before any lookup, so a refusal does not reveal whether the command exists.
  if (!access::allowed(app->context.access, invoke.command, invoke.window_label, invoke.origin)) {
    return invoke.reject(not_allowed(invoke.command));
  }
  const auto& ops = operations();
  // A program's handler never sees a name that the table already holds.
  if (auto it = ops.find(invoke.command); it != ops.end()) return it->second(app, invoke);
  if (app->invoke && app->invoke(AppHandle(app), invoke)) return;
  invoke.reject(not_found(invoke.command));
}

}  // namespace detail

}  // namespace runtime
