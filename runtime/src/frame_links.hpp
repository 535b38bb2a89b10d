#pragma once
// Event links: how events and Channel messages reach one document in one frame.
// A listening document opens a link and keeps one request waiting on it; the
// native side answers that request with the document's next items. A link is
// found by a random token that only its document holds, and belongs to the
// origin the engine reported when it was opened.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/responder.hpp"

namespace runtime::detail {

using LinkClock = std::chrono::steady_clock;

inline constexpr std::size_t max_links_per_window = 64;
inline constexpr std::size_t max_queued_items = 1024;
inline constexpr std::size_t max_queued_bytes = std::size_t{32} << 20U;
// A waiting request is answered empty after this long, so a live document asks again...
inline constexpr auto link_keepalive = std::chrono::seconds(25);
// ...and a link whose document stopped asking for this long is dropped.
inline constexpr auto link_stale_after = std::chrono::seconds(90);

struct FrameLink {
  std::uint64_t id = 0;
  std::string token;
  std::string origin;
  std::string place;  // the nonce of the document's place (FramePlaces), as it opened the link
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;  // event -> handler ids
  std::deque<std::pair<nlohmann::json, std::size_t>> queue;               // item, its size
  std::size_t queued_bytes = 0;
  // The items of the last answer, until the document asks again: an answer
  // lost on the way is sent again when the document renews its link.
  std::deque<std::pair<nlohmann::json, std::size_t>> sent;
  std::uint64_t* numbers = nullptr;  // its window's count of items, which numbers each ("seq")
  Responder poll;                    // the waiting request; dropped with the link, it is rejected
  LinkClock::time_point since;       // the waiting request's start, or the last answer
};

// The links of one window's documents.
struct FrameLinks {
  std::uint64_t next_id = 1;
  std::uint64_t items = 0;  // items queued on the window's links so far
  std::map<std::uint64_t, FrameLink> links;
};

// A new link; when the window has its most, the link that has gone longest
// without asking makes room.
FrameLink& open_link(FrameLinks& table, std::string origin, std::string token,
                     LinkClock::time_point now);
FrameLink* find_link(FrameLinks& table, std::string_view token);
// The same link under a new token, for a document whose waiting request was
// lost on the way: its listeners, Channels and queued items stay, and the items
// of its last answer are queued again in front. The lost request is answered
// empty; the old token opens nothing any more. Item numbers rise across a
// window's links, so the document can tell an item it already had.
void renew_link(FrameLink& link, std::string token, LinkClock::time_point now);
FrameLink* link_by_id(FrameLinks& table, std::uint64_t id);

// The document's waiting request: answered at once when items wait; a request
// that waited before is answered empty. Asking again tells that the last
// answer arrived.
void wait_on(FrameLink& link, Responder reply, LinkClock::time_point now);
// Queues one item (an event or a Channel message) of about `size` bytes and
// answers the waiting request. A full queue drops its oldest items.
void push(FrameLink& link, nlohmann::json item, std::size_t size, LinkClock::time_point now);

// Drops links, rejecting their waiting requests: the document went away.
void close_link(FrameLinks& table, std::uint64_t id);
void close_all(FrameLinks& table);
// Keeps the table fresh: answers requests that waited for link_keepalive and
// drops links whose document has not asked for link_stale_after.
void sweep(FrameLinks& table, LinkClock::time_point now);

// Where a document sits, as the engine told the frame script of the program's
// own world (location.ancestorOrigins), which page script cannot reach. The
// document's shell names it by a random nonce in each request.
struct FramePlace {
  std::string origin;                  // the engine's Origin of the frame script's report
  std::vector<std::string> ancestors;  // nearest first, the top page's last; none for the top
  // Whether the document and every ancestor were the user's when it reported.
  bool came_from_user = false;
};

inline constexpr std::size_t max_frame_places = 1024;

// The places reported under the window's top-level document.
struct FramePlaces {
  std::map<std::string, FramePlace, std::less<>> by_nonce;
  std::deque<std::string> order;  // oldest first
};

// Records a place; a nonce already known keeps its first report. When the table
// is full, the oldest place of a framed document makes room (top-level
// documents stay): a frame that makes frames in a loop evicts only frames.
void record_place(FramePlaces& table, std::string nonce, FramePlace place);
const FramePlace* find_place(const FramePlaces& table, std::string_view nonce);
void clear_places(FramePlaces& table);

// The frame script's report, {"nonce": 32 hexadecimal digits, "ancestors": [origins]};
// nullopt for anything else (frames nest at most max_frame_depth deep).
inline constexpr std::size_t max_frame_depth = 64;
struct PlaceReport {
  std::string nonce;
  std::vector<std::string> ancestors;
};
std::optional<PlaceReport> parse_place_report(std::string_view body);

// The items a waiting request receives.
nlohmann::json event_item(std::string_view event, const std::set<std::uint64_t>& handlers,
                          const nlohmann::json& payload);
nlohmann::json channel_item(std::uint64_t channel, const nlohmann::json& message);

}  // namespace runtime::detail
