/*
 * Tracks close requests with two counters and hides the window when the latest one gets no answer
 * in time. request_close takes a number, emits the event and schedules a check; the page's answer
 * copies the request counter into the acknowledgement counter. When the timer fires, the check
 * compares both counters with its own number. The counters are atomic because these steps may run
 * on different threads.
 */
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

std::uint64_t begin_close_request(CloseHandshake& handshake) {
  // fetch_add returns the old value, so the first request is number 1 and an ack_seq of 0 means
  // nothing is acknowledged.
  return handshake.request_seq.fetch_add(1) + 1;
}

void acknowledge_close_requests(CloseHandshake& handshake) {
  handshake.ack_seq.store(handshake.request_seq.load());
}

CloseRequestState close_request_state(std::uint64_t n, std::uint64_t request_seq,
                                      std::uint64_t ack_seq, bool wait_over) {
  // Tested first so that only the newest watchdog can act. With n = 3 and ack_seq = 2, a
  // request_seq of 4 gives Superseded, while 3 gives Unanswered once the wait is over.
  if (request_seq != n) return CloseRequestState::Superseded;
  if (ack_seq >= n) return CloseRequestState::Acknowledged;
  return wait_over ? CloseRequestState::Unanswered : CloseRequestState::Pending;
}

void watch_close_request(CloseHandshake& handshake, std::uint64_t n, CloseWatch watch) {
  watch.after(kCloseAnswerWait, [&handshake, n, hide = std::move(watch.hide)] {
    const std::uint64_t request_seq = handshake.request_seq.load();
    // Read after request_seq, so an acknowledgement landing between the two loads still counts.
    const std::uint64_t ack_seq = handshake.ack_seq.load();
    if (close_request_state(n, request_seq, ack_seq, true) == CloseRequestState::Unanswered) {
      hide();
    }
  });
}

void request_close(const runtime::AppHandle& app,
                   const std::shared_ptr<CloseHandshake>& handshake) {
  // The number must be taken before the event goes out; otherwise a quick answer would acknowledge
  // only the previous number and the window would be hidden anyway.
  const std::uint64_t n = begin_close_request(*handshake);
  app.emit(kCloseRequestedEvent, nullptr);
  start_close_watchdog(app, handshake, n);
}

}  // namespace app_lib::close_handshake
