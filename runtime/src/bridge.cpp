#include "bridge.hpp"

#include <fmt/format.h>

#include "platform.hpp"
#include "runtime/access.hpp"

namespace runtime {

Result<Channel> Invoke::channel_arg(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) {
    return fail(invalid_args(key, command, "missing required key " + std::string(key)));
  }
  auto id = it->is_object() ? it->find("__velmorChannel") : it->end();
  if (!it->is_object() || id == it->end() || !id->is_number_integer() ||
      (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return fail(invalid_args(key, command, "expected a Channel"));
  }
  if (frame == 0) return fail(invalid_args(key, command, "the calling frame has no event link"));
  return Channel{window_label, frame, id->get<std::uint64_t>()};
}

std::vector<std::string> access::offered_operations() {
  std::vector<std::string> names;
  for (const auto& [name, operation] : detail::operations()) names.push_back(name);
  return names;
}

namespace detail {

std::string not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", shown_command(command));
}

std::string not_found(std::string_view command) {
  return fmt::format("Command {} not found", shown_command(command));
}

std::string body_unreadable(std::string_view command, std::string_view cause) {
  return fmt::format("Command {} refused: the request body could not be read: {}",
                     shown_command(command), cause);
}

Operation not_supported() {
  return [](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    invoke.reject(std::string(not_supported_here));
  };
}

const OperationTable& operations() {
  static const OperationTable table = [] {
    OperationTable t;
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
  if (!access::allowed(app->context.access, invoke.command, invoke.window_label, invoke.origin)) {
    return invoke.reject(not_allowed(invoke.command));
  }
  const auto& ops = operations();
  if (auto it = ops.find(invoke.command); it != ops.end()) return it->second(app, invoke);
  if (app->invoke && app->invoke(AppHandle(app), invoke)) return;
  invoke.reject(not_found(invoke.command));
}

}  // namespace detail
}  // namespace runtime
