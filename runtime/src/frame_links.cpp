/*
 * Keeps a window's event links and the reported places of its documents. Items pushed to a link
 * wait in its queue until a long-poll request takes them all, then stay in sent until the next
 * poll. sweep() keeps waiting requests answered and closes links that stopped asking. Places are
 * stored apart, under their nonces.
 */
#include "frame_links.hpp"

#include <algorithm>
#include <vector>

namespace runtime::detail {

namespace {

// Needs both a waiting request and a queued item. What is handed over moves to sent, from where
// renew_link() can bring it back if the answer was lost.
void answer_items(FrameLink& link, LinkClock::time_point now) {
  if (!link.poll.pending() || link.queue.empty()) return;
  nlohmann::json items = nlohmann::json::array();
  for (auto& [item, size] : link.queue) items.push_back(item);
  link.sent = std::move(link.queue);
  link.queue.clear();
  link.queued_bytes = 0;
  link.since = now;
  link.poll.resolve(std::move(items));
}

}  // namespace

FrameLink& open_link(FrameLinks& table, std::string origin, std::string token,
                     LinkClock::time_point now) {
  if (table.links.size() >= max_links_per_window) {
    // A waiting link asks now; among equals, the one that waited longest goes.
    auto key = [now](const FrameLink& l) {
      // With now at 100, an idle link last active at 70 gives (70, 70) and one polling since 40
      // gives (100, 40), so the idle one is closed.
      return std::make_pair(l.poll.pending() ? now : l.since, l.since);
    };
    auto stalest = std::min_element(
        table.links.begin(), table.links.end(),
        [&](const auto& a, const auto& b) { return key(a.second) < key(b.second); });
    close_link(table, stalest->first);
  }
  const std::uint64_t id = table.next_id++;
  FrameLink& link = table.links[id];
  link.id = id;
  link.origin = std::move(origin);
  link.token = std::move(token);
  link.since = now;
  // Points into the table, so item numbers run across all its links and the table must stay in
  // place while they live.
  link.numbers = &table.items;
  return link;
}

FrameLink* find_link(FrameLinks& table, std::string_view token) {
  // A request without a link header must not match anything.
  if (token.empty()) return nullptr;
  for (auto& [id, link] : table.links) {
    if (link.token == token) return &link;
  }
  return nullptr;
}

void renew_link(FrameLink& link, std::string token, LinkClock::time_point now) {
  link.poll.resolve(nlohmann::json::array());
  link.token = std::move(token);
  link.since = now;
  // Taken from the back and put in front to keep the order: sent 1, 2 and queue 3 become 1, 2, 3.
  // Items keep the seq they had.
  while (!link.sent.empty()) {
    link.queued_bytes += link.sent.back().second;
    link.queue.push_front(std::move(link.sent.back()));
    link.sent.pop_back();
  }
}

FrameLink* link_by_id(FrameLinks& table, std::uint64_t id) {
  auto it = table.links.find(id);
  return it == table.links.end() ? nullptr : &it->second;
}

void wait_on(FrameLink& link, Responder reply, LinkClock::time_point now) {
  // A new poll implies that the last answer arrived. This must precede answer_items(), which fills
  // sent anew.
  link.sent.clear();
  // A request still waiting gets an empty answer; merely replacing it would reject it.
  link.poll.resolve(nlohmann::json::array());
  link.poll = std::move(reply);
  link.since = now;
  answer_items(link, now);
}

void push(FrameLink& link, nlohmann::json item, std::size_t size, LinkClock::time_point now) {
  // Such an item could never fit, and would push out everything else first.
  if (size > max_queued_bytes) return;
  // The oldest items give way until the new one fits both limits.
  while (!link.queue.empty() &&
         (link.queue.size() >= max_queued_items || link.queued_bytes + size > max_queued_bytes)) {
    link.queued_bytes -= link.queue.front().second;
    link.queue.pop_front();
  }
  if (item.is_object() && link.numbers != nullptr) item["seq"] = ++*link.numbers;
  link.queue.emplace_back(std::move(item), size);
  link.queued_bytes += size;
  answer_items(link, now);
}

// A link's waiting request is rejected as the link is destroyed.
void close_link(FrameLinks& table, std::uint64_t id) {
  table.links.erase(id);
}

void close_all(FrameLinks& table) {
  // The links are destroyed when this local goes, with the table already empty.
  std::map<std::uint64_t, FrameLink> gone;
  gone.swap(table.links);
}

void sweep(FrameLinks& table, LinkClock::time_point now) {
  // Collected first, since erasing inside the loop would invalidate its iterator.
  std::vector<std::uint64_t> stale;
  for (auto& [id, link] : table.links) {
    if (link.poll.pending()) {
      if (now - link.since >= link_keepalive) {
        // The stale time now counts from this empty answer, leaving the document time to poll
        // again.
        link.since = now;
        link.poll.resolve(nlohmann::json::array());
      }
    } else if (now - link.since >= link_stale_after) {
      stale.push_back(id);
    }
  }
  for (auto id : stale) close_link(table, id);
}

void record_place(FramePlaces& table, std::string nonce, FramePlace place) {
  // The first report for a nonce stands; a later one cannot replace it.
  if (nonce.empty() || table.by_nonce.contains(nonce)) return;
  if (table.by_nonce.size() >= max_frame_places) {
    // The oldest place that has ancestors goes. Places of top-level documents are kept, and if
    // there are no others the new one is dropped. Both containers must hold the same nonces, or
    // at() throws.
    auto framed = std::find_if(table.order.begin(), table.order.end(), [&](const std::string& n) {
      return !table.by_nonce.at(n).ancestors.empty();
    });
    if (framed == table.order.end()) return;
    table.by_nonce.erase(*framed);
    table.order.erase(framed);
  }
  table.order.push_back(nonce);
  table.by_nonce.emplace(std::move(nonce), std::move(place));
}

const FramePlace* find_place(const FramePlaces& table, std::string_view nonce) {
  auto it = table.by_nonce.find(nonce);
  return it == table.by_nonce.end() ? nullptr : &it->second;
}

void clear_places(FramePlaces& table) {
  table.by_nonce.clear();
  table.order.clear();
}

std::optional<PlaceReport> parse_place_report(std::string_view body) {
  // Malformed text gives a discarded value instead of an exception, and that is no object.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto nonce = json.find("nonce");
  const auto ancestors = json.find("ancestors");
  if (nonce == json.end() || !nonce->is_string() || ancestors == json.end() ||
      !ancestors->is_array() || ancestors->size() > max_frame_depth) {
    return std::nullopt;
  }
  PlaceReport out;
  out.nonce = nonce->get<std::string>();
  // Exactly 32 lowercase hexadecimal digits, the form of 16 bytes.
  if (out.nonce.size() != 32 || !std::all_of(out.nonce.begin(), out.nonce.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  for (const auto& origin : *ancestors) {
    if (!origin.is_string()) return std::nullopt;
    out.ancestors.push_back(origin.get<std::string>());
  }
  return out;
}

// The braces make a JSON object, which push() requires before it adds seq; the handler ids become
// an array in ascending order.
nlohmann::json event_item(std::string_view event, const std::set<std::uint64_t>& handlers,
                          const nlohmann::json& payload) {
  return {{"event", event}, {"handlers", handlers}, {"payload", payload}};
}

nlohmann::json channel_item(std::uint64_t channel, const nlohmann::json& message) {
  return {{"channel", channel}, {"message", message}};
}

}  // namespace runtime::detail
