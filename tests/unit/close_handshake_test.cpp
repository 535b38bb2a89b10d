// The close handshake's counters and its watchdog's decisions, on a fake clock.

#include "close_handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

namespace close_handshake = app_lib::close_handshake;
using close_handshake::CloseHandshake;
using close_handshake::CloseRequestState;
using namespace std::chrono_literals;

// Follows one state through three requests, where an ack copies the request count rather than
// adding one to its own. Request 1 is never acked, request 2 is, and request 3 shows that the ack
// at 2 does not carry forward. The table test below covers the same decision without a state
// object, and the last test covers what the watchdog does with it.
TEST(CloseHandshake, RequestsAreNumberedAndAnAckCoversThoseMadeSoFar) {
  CloseHandshake state;
  // An ack with no request stands for nothing: the first request still needs its own.
  close_handshake::acknowledge_close_requests(state);
  // With zero requests made, the ack leaves the counter at 0. Had it gone to 1, request 1 would
  // count as acknowledged before anyone answered it.
  EXPECT_EQ(state.ack_seq.load(), 0U);
  EXPECT_EQ(close_handshake::begin_close_request(state), 1U);
  EXPECT_EQ(close_handshake::close_request_state(1, state.request_seq, state.ack_seq, true),
            CloseRequestState::Unanswered);

  EXPECT_EQ(close_handshake::begin_close_request(state), 2U);
  close_handshake::acknowledge_close_requests(state);
  // One ack moves the counter from 0 straight to 2, so it covers request 1 as well.
  EXPECT_EQ(state.ack_seq.load(), 2U);
  EXPECT_EQ(close_handshake::close_request_state(2, state.request_seq, state.ack_seq, true),
            CloseRequestState::Acknowledged);

  EXPECT_EQ(close_handshake::begin_close_request(state), 3U);
  EXPECT_EQ(close_handshake::close_request_state(3, state.request_seq, state.ack_seq, true),
            CloseRequestState::Unanswered);
}

// Checks the decision as a pure function of the request's number, both counters and whether the
// wait has ended. A newer request wins over everything else, then an ack that reaches the number;
// only when neither holds does the end of the wait turn Pending into Unanswered. The rows at
// UINT64_MAX catch a comparison that adds one to a number and wraps to 0.
TEST(CloseHandshake, StateOfARequestFromTheCounters) {
  struct Case {
    std::uint64_t n, request_seq, ack_seq;
    bool wait_over;
    CloseRequestState expected;
  };
  const std::vector<Case> cases{
      {1, 1, 0, false, CloseRequestState::Pending},
      {1, 1, 1, false, CloseRequestState::Acknowledged},
      {1, 2, 0, false, CloseRequestState::Superseded},
      {1, 1, 0, true, CloseRequestState::Unanswered},
      {1, 1, 1, true, CloseRequestState::Acknowledged},
      {1, 2, 0, true, CloseRequestState::Superseded},
      // The later request decides, acknowledged or not.
      {1, 2, 2, true, CloseRequestState::Superseded},
      // An earlier acknowledgement does not cover a later request.
      {2, 2, 1, true, CloseRequestState::Unanswered},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, true, CloseRequestState::Unanswered},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, true, CloseRequestState::Acknowledged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.n << " " << c.request_seq << " " << c.ack_seq << " " << c.wait_over);
    EXPECT_EQ(close_handshake::close_request_state(c.n, c.request_seq, c.ack_seq, c.wait_over),
              c.expected);
  }
}

// Replaces the timer with a function that stores the delay and the callback, so the test itself
// decides when the wait ends. With no act, request 1 meets counters 1 and 0 and is hidden; an ack
// makes them 1 and 1, a later request 2 and 0, and both leave the window alone.
TEST(CloseHandshake, WatchdogWaitsThenHidesOnlyAnUnansweredLatestRequest) {
  struct Case {
    const char* during_wait;
    std::function<void(CloseHandshake&)> act;
    bool hides;
  };
  const std::vector<Case> cases{
      {"nothing", [](CloseHandshake&) {}, true},
      {"ack", [](CloseHandshake& s) { close_handshake::acknowledge_close_requests(s); }, false},
      {"later request", [](CloseHandshake& s) { close_handshake::begin_close_request(s); }, false},
      {"later request, then ack",
       [](CloseHandshake& s) {
         close_handshake::begin_close_request(s);
         close_handshake::acknowledge_close_requests(s);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during_wait);
    CloseHandshake state;
    const std::uint64_t n = close_handshake::begin_close_request(state);
    std::vector<std::chrono::milliseconds> waits;
    // Filled in by the fake timer. It refers back to the state and the hide counter, so it must be
    // run within this pass of the loop.
    std::function<void()> check;
    int hidden = 0;
    close_handshake::watch_close_request(
        state, n,
        {[&](std::chrono::milliseconds d, std::function<void()> later) {
           waits.push_back(d);
           check = std::move(later);
         },
         [&] { ++hidden; }});
    // Pending while it waits: nothing is hidden yet.
    EXPECT_EQ(waits, std::vector{1500ms});
    // Calling an empty std::function throws, so the test stops here if no callback was scheduled.
    ASSERT_TRUE(check);
    EXPECT_EQ(hidden, 0);
    // The act has to fall between scheduling and the check, because the counters are judged when
    // the wait ends and not when it starts.
    c.act(state);
    check();
    EXPECT_EQ(hidden, c.hides ? 1 : 0);
  }
}

}  // namespace
