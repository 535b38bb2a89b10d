/*
 * Routes a page's call to the code that carries it out. dispatch looks the name up in a fixed
 * table, and the handler found there reads its arguments, calls the module concerned and answers
 * through the call object. Most handlers answer before returning, but a download hands its
 * responder on and is answered later. The tray state passed along is used by the label and
 * close-acknowledgement commands.
 */
#include "dispatcher.hpp"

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
using Handler = std::function<void(const AppHandle&, TrayState&, Invoke&)>;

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

// The table is built on first use, which the language makes thread-safe for a local static, and is
// read-only afterwards. Adding an entry here makes a command known to both dispatch and
// command_names.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"backend_port", [](const AppHandle& app, TrayState& /*tray*/,
                          Invoke& call) { call.resolve(or_null(backend::backend_port(app))); }},
      {"backend_startup_error",
       [](const AppHandle& app, TrayState& /*tray*/, Invoke& call) {
         call.resolve(or_null(backend::backend_startup_error(app)));
       }},
      {"restart_backend", [](const AppHandle& app, TrayState& /*tray*/,
                             Invoke& call) { answer(call, backend::restart_backend(app)); }},
      {"download_backend_file",
       [](const AppHandle& app, TrayState& /*tray*/, Invoke& call) {
         auto argument = call.arg<nlohmann::json>(backend_download::kArgument);
         // Returning here keeps to one answer per call: a rejected argument must not go on to
         // start a download.
         if (!argument) return call.reject(argument.error().message);
         // Turns the raw JSON into a typed request. URL, path and header checks come later, in the
         // download module, so a well-formed request can still fail there.
         auto request = backend_download::request_from_json(*argument);
         if (!request) return call.reject(request.error().message);
         // Answered from the download's own thread, once it has ended.
         backend_download::download_backend_file(app, std::move(*request), std::move(call.respond));
       }},
      {"open_external_link",
       [](const AppHandle& app, TrayState& /*tray*/, Invoke& call) {
         auto url = call.arg<std::string>("url");
         if (!url) return call.reject(url.error().message);
         answer(call, external_link::open_external_link(app, *url));
       }},
      {"set_tray_labels",
       [](const AppHandle& /*app*/, TrayState& tray, Invoke& call) {
         // Both arguments are read before anything changes.
         auto show = call.arg<std::string>("showWindow");
         // A missing second label thus leaves the first one unapplied too.
         if (!show) return call.reject(show.error().message);
         auto quit = call.arg<std::string>("quit");
         if (!quit) return call.reject(quit.error().message);
         answer(call, tray_menu::set_tray_labels(tray.menu, *show, *quit));
       }},
      {"ack_close",
       [](const AppHandle& /*app*/, TrayState& tray, Invoke& call) {
         // The page sends no request number, so one answer covers every close request made up to
         // now and their pending watchdogs leave the window alone.
         close_handshake::acknowledge_close_requests(*tray.close_handshake);
         call.resolve();
       }},
      {"minimize_to_tray",
       [](const AppHandle& app, TrayState& /*tray*/, Invoke& call) {
         // Only queues the hiding on the main thread, so the page may get its answer before the
         // window disappears.
         main_window::hide(app);
         call.resolve();
       }},
      {"quit_app",
       [](const AppHandle& app, TrayState& /*tray*/, Invoke& call) {
         orderly_exit::exit_app(app);
         call.resolve();
       }},
  };
  return table;
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  // Map iteration follows key order, which is what makes the list sorted.
  for (const auto& [name, handler] : handlers()) names.push_back(name);
  return names;
}

bool dispatch(const AppHandle& app, TrayState& tray, Invoke& invoke) {
  const auto& table = handlers();
  auto it = table.find(invoke.command);
  // An unknown name leaves the call unanswered and tells the caller so by returning false.
  if (it == table.end()) return false;
  it->second(app, tray, invoke);
  return true;
}

}  // namespace app_lib
