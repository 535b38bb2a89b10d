#include "dispatcher.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend_download/backend_download.hpp"
#include "external_link/external_link.hpp"
#include "main_window.hpp"
#include "orderly_exit.hpp"

namespace app_lib {

namespace {

using runtime::AppHandle;
using runtime::Invoke;
// Most commands need only the application; the tray labels and the close
// acknowledgement work on the program's own state.
using AppCommand = std::function<void(const AppHandle&, Invoke&)>;
using StateCommand = std::function<void(TrayAndClose&, Invoke&)>;

// Answers null, or the error text.
void answer(Invoke& call, const runtime::Result<void>& result) {
  if (result) {
    call.resolve();
  } else {
    call.reject(result.error().message);
  }
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // Both branches are spelled out as json because the conditional operator needs a common type; an
  // empty optional reaches the page as null.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

const std::map<std::string, AppCommand, std::less<>>& app_commands() {
  static const std::map<std::string, AppCommand, std::less<>> table{
      {"backend_port", [](const AppHandle& app,
                          Invoke& call) { call.resolve(or_null(backend::backend_port(app))); }},
      {"backend_startup_error",
       [](const AppHandle& app, Invoke& call) {
         call.resolve(or_null(backend::backend_startup_error(app)));
       }},
      {"restart_backend",
       [](const AppHandle& app, Invoke& call) { answer(call, backend::restart_backend(app)); }},
      {"download_backend_file",
       [](const AppHandle& app, Invoke& call) {
         auto argument = call.arg<nlohmann::json>(backend_download::kArgument);
         if (!argument) return call.reject(argument.error().message);
         auto request = backend_download::request_from_json(*argument);
         if (!request) return call.reject(request.error().message);
         // Answered from the download's own thread, once it has ended.
         backend_download::download_backend_file(app, std::move(*request), std::move(call.respond));
       }},
      {"open_external_link",
       [](const AppHandle& app, Invoke& call) {
         auto url = call.arg<std::string>("url");
         if (!url) return call.reject(url.error().message);
         answer(call, external_link::open_external_link(app, *url));
       }},
      {"minimize_to_tray",
       [](const AppHandle& app, Invoke& call) {
         main_window::hide(app);
         call.resolve();
       }},
      {"quit_app",
       [](const AppHandle& app, Invoke& call) {
         orderly_exit::exit_app(app);
         call.resolve();
       }},
  };
  return table;
}

const std::map<std::string, StateCommand, std::less<>>& state_commands() {
  static const std::map<std::string, StateCommand, std::less<>> table{
      {"set_tray_labels",
       [](TrayAndClose& state, Invoke& call) {
         // Both arguments are read before anything changes.
         auto show = call.arg<std::string>("showWindow");
         if (!show) return call.reject(show.error().message);
         auto quit = call.arg<std::string>("quit");
         if (!quit) return call.reject(quit.error().message);
         answer(call, tray_menu::set_tray_labels(state.menu, *show, *quit));
       }},
      {"ack_close",
       [](TrayAndClose& state, Invoke& call) {
         close_handshake::acknowledge_close_requests(*state.close_handshake);
         call.resolve();
       }},
  };
  return table;
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, command] : app_commands()) names.push_back(name);
  for (const auto& [name, command] : state_commands()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool dispatch(const AppHandle& app, TrayAndClose& state, Invoke& invoke) {
  if (auto it = app_commands().find(invoke.command); it != app_commands().end()) {
    it->second(app, invoke);
    return true;
  }
  if (auto it = state_commands().find(invoke.command); it != state_commands().end()) {
    it->second(state, invoke);
    return true;
  }
  return false;
}

}  // namespace app_lib
