#pragma once
// The close handshake with the page. A close request is numbered, announced to
// the pages and watched; one that the pages leave unacknowledged hides the window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/app.hpp"

namespace app_lib::close_handshake {

inline constexpr std::string_view kCloseRequestedEvent = "velmor-close-requested";
// How long a close request waits for a page before the window goes to the tray.
inline constexpr std::chrono::milliseconds kCloseAnswerWait{1500};

// The latest request's number, and the latest number a page acknowledged.
struct CloseHandshake {
  std::atomic<std::uint64_t> request_seq{0};
  std::atomic<std::uint64_t> ack_seq{0};
};

std::uint64_t begin_close_request(CloseHandshake& handshake);
// Acknowledges every request made so far.
void acknowledge_close_requests(CloseHandshake& handshake);

enum class CloseRequestState : std::uint8_t { Pending, Acknowledged, Superseded, Unanswered };
// Where request n stands, given the counters and whether its wait is over.
// A later request decides in its place, even when this one was acknowledged.
CloseRequestState close_request_state(std::uint64_t n, std::uint64_t request_seq,
                                      std::uint64_t ack_seq, bool wait_over);

// The watchdog of request n: once the wait is over, hides the window if the
// request is still the latest and unacknowledged. `after` runs the check
// later (the async runtime's timer); the handshake must outlive it.
struct CloseWatch {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void()> hide;
};
void watch_close_request(CloseHandshake& handshake, std::uint64_t n, CloseWatch watch);

// Numbers a request, tells the pages and starts its watchdog, which keeps the
// handshake alive until it has decided. Any thread.
void request_close(const runtime::AppHandle& app, const std::shared_ptr<CloseHandshake>& handshake);

}  // namespace app_lib::close_handshake
