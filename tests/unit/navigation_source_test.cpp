// Where a navigation came from: the sources noted until the top-level load
// ends, and the opener's limit.
#include "navigation_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using runtime::detail::NavigationSources;
using runtime::detail::SourceClock;

// All times are computed from this fixed point and passed in, so the tests neither sleep nor
// depend on the real clock.
const SourceClock::time_point t0{};

NavigationSources::Entry source(const std::string& origin, bool may_open,
                                SourceClock::time_point at = t0) {
  return {origin, true, may_open, at};
}

TEST(NavigationSource, ANotedSourceIsTakenOnceAndAnUnknownOneMayNotOpen) {
  NavigationSources table;
  runtime::detail::note_source(table, "https://a.example/", source("http://127.0.0.1:1", true));
  auto taken = runtime::detail::take_source(table, "https://a.example/", t0);
  EXPECT_TRUE(taken.may_open);
  EXPECT_EQ(taken.origin, "http://127.0.0.1:1");
  // Taking an entry uses it up, so the second call gets the same answer as a URL that was never
  // noted: may_open is false.
  EXPECT_FALSE(runtime::detail::take_source(table, "https://a.example/", t0).may_open);
  EXPECT_FALSE(runtime::detail::take_source(table, "https://never.example/", t0).may_open);
}

// Both orders are tried because keeping just the first or just the last entry would pass one of
// them. The origin returned must be that of the refused source as well.
TEST(NavigationSource, ARefusedSourceForTheSameUrlWinsWhicheverCameFirst) {
  for (const bool refused_first : {true, false}) {
    NavigationSources table;
    const auto allowed = source("http://127.0.0.1:1", true);
    const auto refused = source("http://localhost:2", false);
    runtime::detail::note_source(table, "https://x.example/", refused_first ? refused : allowed);
    runtime::detail::note_source(table, "https://x.example/", refused_first ? allowed : refused);
    auto taken = runtime::detail::take_source(table, "https://x.example/", t0);
    EXPECT_FALSE(taken.may_open);
    EXPECT_EQ(taken.origin, "http://localhost:2");
  }
}

TEST(NavigationSource, OldSourcesGoAndTheTableStaysBounded) {
  NavigationSources table;
  runtime::detail::note_source(table, "https://old.example/", source("http://127.0.0.1:1", true));
  // One second past the keeping time, so the entry counts as too old even though nothing has taken
  // it yet.
  const auto later = t0 + runtime::detail::source_kept_for + std::chrono::seconds(1);
  EXPECT_FALSE(runtime::detail::take_source(table, "https://old.example/", later).may_open);
  for (int n = 0; n < 500; ++n) {
    runtime::detail::note_source(table, "https://n" + std::to_string(n) + ".example/",
                                 source("http://127.0.0.1:1", true, later));
  }
  EXPECT_LE(table.by_url.size(), runtime::detail::max_sources);
  // The bound must not cost the newest entry: the URL noted last can still be taken after 500 were
  // added.
  EXPECT_TRUE(runtime::detail::take_source(table, "https://n499.example/", later).may_open);
}

TEST(NavigationSource, TheOpenerTakesABurstThenMoreOnlyAsTheWindowMoves) {
  runtime::detail::OpenerBudget budget;
  const auto half = runtime::detail::opener_window / 2;
  EXPECT_TRUE(runtime::detail::take_opener_slot(budget, t0));
  // The first slot was taken at t0 and these take the rest of the burst half a window later, so
  // the slots expire at two different times.
  for (std::size_t n = 1; n < runtime::detail::opener_burst; ++n) {
    EXPECT_TRUE(runtime::detail::take_opener_slot(budget, t0 + half)) << n;
  }
  EXPECT_FALSE(runtime::detail::take_opener_slot(budget, t0 + half));
  // One millisecond before the first slot is a full window old it still counts, so the budget is
  // still used up.
  const auto almost = t0 + runtime::detail::opener_window - std::chrono::milliseconds(1);
  EXPECT_FALSE(runtime::detail::take_opener_slot(budget, almost));
  // The first start leaves the window: room for one more, and only one.
  const auto moved = t0 + runtime::detail::opener_window;
  // At exactly one window after t0 only the first slot has expired. Those taken at half a window
  // still count, so this call uses the single free place and the next one is refused.
  EXPECT_TRUE(runtime::detail::take_opener_slot(budget, moved));
  EXPECT_FALSE(runtime::detail::take_opener_slot(budget, moved));
}

}  // namespace
