#pragma once
// What the engine tells of the document that started a navigation: the origin
// of its request's Referer, which a page can leave out but cannot make name
// another origin. A top-level navigation reaches the external opener only when
// that document may open links, with a user gesture, and not too often.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace runtime::detail {

using SourceClock = std::chrono::steady_clock;

// At most this many navigations reach the opener in any opener_window.
inline constexpr std::size_t opener_burst = 5;
inline constexpr auto opener_window = std::chrono::seconds(5);
// A navigation's source is kept this long for the failed load that ends it.
inline constexpr auto source_kept_for = std::chrono::seconds(10);
inline constexpr std::size_t max_sources = 64;

// The opener's recent starts, for the limit.
struct OpenerBudget {
  std::deque<SourceClock::time_point> recent;
};
// Whether one more start fits; takes it when it does.
bool take_opener_slot(OpenerBudget& budget, SourceClock::time_point now);

// The navigations decided lately, by URL: where each came from and whether it
// may reach the opener.
struct NavigationSources {
  struct Entry {
    std::string origin;  // the asking document's, empty when the engine does not tell
    bool gesture = false;
    bool may_open = false;
    SourceClock::time_point noted;
  };
  std::map<std::string, Entry, std::less<>> by_url;
};
// Two navigations to one URL may open it only if both may; the one that may
// not is kept.
void note_source(NavigationSources& table, const std::string& url,
                 const NavigationSources::Entry& source);
// The source of a top-level load of url that ended before any request: one
// that may not open when none was noted. The entry goes either way.
NavigationSources::Entry take_source(NavigationSources& table, std::string_view url,
                                     SourceClock::time_point now);

}  // namespace runtime::detail
