#include "close_handshake.hpp"

namespace app_lib::close_handshake {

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

}  // namespace app_lib::close_handshake
