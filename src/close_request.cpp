// The close handshake on the application: the announcement to the pages and
// the watchdog on the async runtime (the handshake's own rules are in
// close_handshake.cpp, which needs no application).
#include "close_handshake.hpp"
#include "main_window.hpp"

namespace app_lib::close_handshake {

namespace {

// The watchdog waits on the async runtime's timer: no thread sleeps, and the
// runtime's shutdown drops a watch still pending. The timer's task holds the
// handshake until it has decided.
void start_close_watchdog(const runtime::AppHandle& app,
                          const std::shared_ptr<CloseHandshake>& handshake, std::uint64_t n) {
  watch_close_request(
      *handshake, n,
      {[app, handshake](std::chrono::milliseconds delay, std::function<void()> check) {
         app.async().after(delay, [handshake, check = std::move(check)] { check(); });
       },
       [app] { main_window::hide(app); }});
}

}  // namespace

void request_close(const runtime::AppHandle& app,
                   const std::shared_ptr<CloseHandshake>& handshake) {
  const std::uint64_t n = begin_close_request(*handshake);
  app.emit(kCloseRequestedEvent, nullptr);
  start_close_watchdog(app, handshake, n);
}

}  // namespace app_lib::close_handshake
