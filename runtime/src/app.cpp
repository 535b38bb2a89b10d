/*
 * Assembles an application and gives the rest of the program access to it. Builder gathers
 * plugins, states and hooks, most of them in one shared AppInner; build checks the configuration
 * and adds the platform with its event loop. App::run then records its thread, drives the loop and
 * stops the worker pool. Handles share that AppInner and can outlive the App. Without a platform,
 * their event, channel and loop calls do nothing, and window lookups give an empty result or an
 * error.
 */
#include "runtime/app.hpp"

#include <string>
#include <thread>
#include <utility>

#include "app_inner.hpp"
#include "platform.hpp"
#include "runtime/endpoints.hpp"

namespace runtime {

AppHandle::AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

void* AppHandle::find_state(std::type_index type) const {
  auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second.get();
}

const Context& AppHandle::config() const {
  return inner_->context;
}
const Paths& AppHandle::paths() const {
  return inner_->paths;
}
AsyncRuntime& AppHandle::async() const {
  return *inner_->async;
}

namespace {

// The window list is the event loop's, unguarded: a lookup from elsewhere would race it.
void require_main_thread(const detail::AppInner& inner, std::string_view caller) {
  // Before App::run the stored id is the default one, which equals no running thread's, so a
  // lookup made that early is fatal too.
  if (std::this_thread::get_id() != inner.main_thread.load()) {
    detail::fatal(std::string(caller) + " called off the main thread");
  }
}

}  // namespace

std::optional<Window> AppHandle::window(std::string_view label) const {
  if (!inner_->platform) return std::nullopt;
  require_main_thread(*inner_, "AppHandle::window");
  return detail::find_window(*inner_->platform, label);
}

Result<Window> AppHandle::window_or_create(std::string_view label) const {
  if (!inner_->platform) return fail("the application has no event loop");
  require_main_thread(*inner_, "AppHandle::window_or_create");
  // Looks first, so an open window is returned as it is and recreate_window is reached only when
  // the label has none.
  if (auto found = detail::find_window(*inner_->platform, label)) return *found;
  return detail::recreate_window(inner_, label);
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  if (inner_->platform) detail::emit_event(inner_, std::nullopt, std::string(event), payload);
}

void AppHandle::emit_to(std::string_view label, std::string_view event,
                        const nlohmann::json& payload) const {
  if (inner_->platform) detail::emit_event(inner_, std::string(label), std::string(event), payload);
}

void AppHandle::send(const Channel& channel, const nlohmann::json& message) const {
  if (inner_->platform) detail::send_to_channel(inner_, channel, message);
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  if (inner_->platform) detail::post_to_main(*inner_->platform, std::move(fn));
}

void AppHandle::exit(int code) const {
  if (inner_->platform) detail::request_exit(inner_, code);
}

void AppHandle::leave_single_instance() const {
  if (inner_->platform) detail::release_single_instance(inner_);
}

App::App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    // Handles may still share the AppInner, so dropping this pointer alone might leave the old
    // workers running.
    if (inner_) inner_->async->shutdown();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

App::~App() {
  if (inner_) inner_->async->shutdown();
}

AppHandle App::handle() const {
  return AppHandle(inner_);
}

int App::run(RunEventHandler on_run_event) {
  inner_->on_run_event = std::move(on_run_event);
  // Stored before the loop starts, so that window lookups made from its callbacks pass
  // require_main_thread.
  inner_->main_thread.store(std::this_thread::get_id());
  const int status = detail::run_loop(inner_);
  // The loop is over: nothing may run on the pool any more, and nothing of it
  // outlives the program's own exit path.
  inner_->async->shutdown();
  return status;
}

Builder::Builder() : inner_(std::make_shared<detail::AppInner>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  // A second state of the same type leaves the first in place. Only the first such error is kept,
  // and build_headless returns it, which lets the calls be chained without checks.
  if (!inner_->states.emplace(type, std::move(state)).second && !error_) {
    error_ = fail("state already managed: " + std::string(type.name()));
  }
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  inner_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  inner_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  inner_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::on_external_navigation(ExternalNavigationHandler handler) {
  inner_->on_external_navigation = std::move(handler);
  return *this;
}

Result<App> Builder::build_headless(Context context, Paths paths) {
  if (error_) return *error_;
  for (const auto& p : plugins_) {
    if (p.init) {
      // Plugins run in the order they were added, while context is still whole; the first failure
      // ends the build before any worker thread exists.
      if (auto r = p.init(context); !r) return r.error();
    }
  }
  inner_->context = std::move(context);
  inner_->paths = std::move(paths);
  inner_->async = std::make_unique<AsyncRuntime>(2);
  return App(inner_);
}

Result<App> Builder::build(Context context) {
  // Pages and their bridge are named only by the program.
  if (!names_complete(context.names)) return fail("the configuration leaves a runtime name empty");
  // An empty local origin passes; one that is set must equal the origin derived from the names.
  if (!context.access.local_origin.empty() &&
      context.access.local_origin != app_origin(context.names)) {
    return fail("the access policy's local origin is not the embedded origin");
  }
  // Has to come before context is moved from on the next line.
  Paths paths = platform_paths(context.identifier);
  auto app = build_headless(std::move(context), std::move(paths));
  if (!app) return app.error();
  // The App just built shares this AppInner, so it sees the platform too. Made last, when context,
  // paths and the pool are in place.
  inner_->platform = detail::make_platform(*inner_);
  return app;
}

}  // namespace runtime
