/*
 * Limits how often links reach the external opener and remembers, by URL, which document asked for
 * a navigation. note_source records a decision and take_source consumes it; both first drop stale
 * entries, so no timer is needed. The state and the current time come from the caller.
 */
#include "navigation_source.hpp"

#include <algorithm>

#include "runtime/url.hpp"

namespace runtime::detail {

bool take_opener_slot(OpenerBudget& budget, SourceClock::time_point now) {
  // Starts are queued in time order, so expired ones sit at the front; one exactly 5 seconds old
  // no longer counts.
  while (!budget.recent.empty() && now - budget.recent.front() >= opener_window) {
    budget.recent.pop_front();
  }
  if (budget.recent.size() >= opener_burst) return false;
  budget.recent.push_back(now);
  return true;
}

namespace {

void forget_old(NavigationSources& table, SourceClock::time_point now) {
  std::erase_if(table.by_url,
                [now](const auto& entry) { return now - entry.second.noted > source_kept_for; });
  // Stops at 63 entries, so the insertion in note_source cannot pass 64.
  while (table.by_url.size() >= max_sources) {
    auto oldest = std::min_element(
        table.by_url.begin(), table.by_url.end(),
        [](const auto& a, const auto& b) { return a.second.noted < b.second.noted; });
    table.by_url.erase(oldest);
  }
}

}  // namespace

void note_source(NavigationSources& table, const std::string& url,
                 const NavigationSources::Entry& source) {
  forget_old(table, source.noted);
  auto [it, added] = table.by_url.try_emplace(url, source);
  // A refusal overwrites what was noted; a permission only renews the time, so an earlier refusal
  // survives it.
  if (added || !source.may_open) {
    it->second = source;
  } else {
    it->second.noted = source.noted;
  }
}

NavigationSources::Entry take_source(NavigationSources& table, std::string_view url,
                                     SourceClock::time_point now) {
  forget_old(table, now);
  auto it = table.by_url.find(url);
  if (it == table.by_url.end()) return {};
  NavigationSources::Entry source = std::move(it->second);
  table.by_url.erase(it);
  return source;
}

}  // namespace runtime::detail
