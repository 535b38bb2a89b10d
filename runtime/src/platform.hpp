#pragma once
// What each platform backend provides to the portable runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app_inner.hpp"

namespace runtime::detail {

std::shared_ptr<Platform> make_platform(AppInner& app);
// Runs the event loop; returns the exit status.
int run_loop(const std::shared_ptr<AppInner>& app);
void post_to_main(Platform& platform, std::function<void()> fn);
void request_exit(const std::shared_ptr<AppInner>& app, int code);
std::optional<Window> find_window(Platform& platform, std::string_view label);
// Makes a configured window again after it was destroyed (main thread).
Result<Window> recreate_window(const std::shared_ptr<AppInner>& app, std::string_view label);
// Sends an event to the pages of every window, or of one (from any thread).
void send_to_channel(const std::shared_ptr<AppInner>& app, Channel channel, nlohmann::json message);
void emit_event(const std::shared_ptr<AppInner>& app, std::optional<std::string> label,
                std::string event, nlohmann::json payload);

}  // namespace runtime::detail
