// Event links: a document's items reach only its own waiting request, in order,
// with a bounded queue, and a dropped link rejects its waiting request.
#include "frame_links.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using runtime::Responder;
using runtime::detail::FrameLink;
using runtime::detail::FrameLinks;
using runtime::detail::LinkClock;

// Each reply() captures the address of its Answers, so the object must outlive the Responder and
// must not move while one is pending. Every call of the callback appends one pair: whether the
// request succeeded, and the value or error text it was given.
struct Answers {
  std::vector<std::pair<bool, json>> got;
  // The name passed here comes back in the text of a rejection: ADroppedLinkAnswersItsRequestGone
  // compares with unanswered(".link/poll"), so the two strings have to stay the same.
  Responder reply() {
    return {".link/poll", [this](bool ok, json value) { got.emplace_back(ok, std::move(value)); }};
  }
};

// The link functions take the current time as an argument, so a test moves time by adding to this
// fixed point and never has to sleep.
const LinkClock::time_point t0{};

TEST(FrameLinks, ATokenFindsOnlyItsOwnLink) {
  FrameLinks table;
  FrameLink& a = runtime::detail::open_link(table, "http://127.0.0.1:1", "aaaa", t0);
  FrameLink& b = runtime::detail::open_link(table, "velmor://app", "bbbb", t0);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(runtime::detail::find_link(table, "aaaa"), &a);
  EXPECT_EQ(runtime::detail::find_link(table, "bbbb")->origin, "velmor://app");
  // "aaa" is the start of the token "aaaa", so this proves that the whole token has to match. The
  // empty token finds nothing either.
  EXPECT_EQ(runtime::detail::find_link(table, "aaa"), nullptr);
  EXPECT_EQ(runtime::detail::find_link(table, ""), nullptr);
  EXPECT_EQ(runtime::detail::link_by_id(table, b.id), &b);
  // No open link answers to id 0, although two links are open here.
  EXPECT_EQ(runtime::detail::link_by_id(table, 0), nullptr);
}

TEST(FrameLinks, ItemsReachTheWaitingRequestInOrder) {
  Answers answers;  // outlives the table, whose replies answer into it
  FrameLinks table;
  FrameLink& link = runtime::detail::open_link(table, "velmor://app", "t", t0);
  runtime::detail::wait_on(link, answers.reply(), t0);
  EXPECT_TRUE(answers.got.empty());  // nothing to say yet: it waits
  // The number after the item is the size the caller declares for it; it counts towards
  // queued_bytes and is not measured from the JSON.
  runtime::detail::push(link, runtime::detail::event_item("e", {4, 5}, json{{"n", 1}}), 10, t0);
  ASSERT_EQ(answers.got.size(), 1U);
  EXPECT_TRUE(answers.got[0].first);
  const std::uint64_t first = 1;  // the window's items are numbered, rising
  EXPECT_EQ(answers.got[0].second,
            json::parse(R"([{"event":"e","handlers":[4,5],"payload":{"n":1},"seq":)" +
                        std::to_string(first) + "}]"));
  // Items that come while no request waits are kept for the next one.
  runtime::detail::push(link, runtime::detail::channel_item(9, 1), 1, t0);
  runtime::detail::push(link, runtime::detail::channel_item(9, 2), 1, t0);
  // The queue is not empty now, so this request is answered at once, with both waiting items in a
  // single array.
  runtime::detail::wait_on(link, answers.reply(), t0);
  ASSERT_EQ(answers.got.size(), 2U);
  EXPECT_EQ(answers.got[1].second,
            json::parse(R"([{"channel":9,"message":1,"seq":)" + std::to_string(first + 1) +
                        R"(},{"channel":9,"message":2,"seq":)" + std::to_string(first + 2) + "}]"));
  EXPECT_TRUE(link.queue.empty());
}

// A document whose waiting request was lost on the way renews its link: the
// same link under a new token, with its listeners, its queue and the items of
// the answer that never arrived in front; asking again confirms an answer.
TEST(FrameLinks, ARenewedLinkSendsTheLostAnswerAgain) {
  // Three requests of one document, each with its own record, so that the test can tell which of
  // them was answered. They come before the table for the same reason as in the test above.
  Answers lost;
  Answers later;
  Answers confirmed;
  FrameLinks table;
  FrameLink& link = runtime::detail::open_link(table, "velmor://app", "old", t0);
  link.listeners["e"].insert(4);
  runtime::detail::wait_on(link, lost.reply(), t0);
  // The request is answered and got.size() becomes 1, but the test plays a document that never
  // receives it. The link has to remember this answer until another request confirms it.
  runtime::detail::push(link, runtime::detail::event_item("e", {4}, 1), 1, t0);  // into the void
  runtime::detail::push(link, runtime::detail::event_item("e", {4}, 2), 1, t0);  // queued
  ASSERT_EQ(lost.got.size(), 1U);

  // Renewal changes the token in place: the reference, the listeners and the queue stay valid, and
  // only the lookup by the old token stops working. The unconfirmed answer is put back in front of
  // what was queued meanwhile.
  runtime::detail::renew_link(link, "new", t0);
  EXPECT_EQ(runtime::detail::find_link(table, "old"), nullptr);
  EXPECT_EQ(runtime::detail::find_link(table, "new"), &link);
  EXPECT_EQ(link.listeners.at("e"), std::set<std::uint64_t>{4});
  // The queue now holds payload 1 (sent before) and payload 2 (never sent), so the request is
  // answered at once with two items. The first keeps the seq it had in the lost answer instead of
  // getting a new one.
  runtime::detail::wait_on(link, later.reply(), t0);
  ASSERT_EQ(later.got.size(), 1U);
  const json& again = later.got[0].second;
  ASSERT_EQ(again.size(), 2U);
  EXPECT_EQ(again[0]["payload"], 1);
  EXPECT_EQ(again[0]["seq"], lost.got[0].second[0]["seq"]);
  EXPECT_EQ(again[1]["payload"], 2);

  // The next request tells that answer arrived: a renewal now sends nothing again.
  runtime::detail::wait_on(link, confirmed.reply(), t0);
  // The request just made found an empty queue and is waiting. Renewing the link releases it with
  // an empty array, and since it confirmed the previous answer, nothing goes back into the queue.
  runtime::detail::renew_link(link, "newer", t0);
  EXPECT_TRUE(link.queue.empty());
  ASSERT_EQ(confirmed.got.size(), 1U);
  EXPECT_EQ(confirmed.got[0].second, json::array());

  // A later link's items come after every item of an earlier one.
  FrameLink& next = runtime::detail::open_link(table, "velmor://app", "next", t0);
  // No request waits on this link, so the item stays in its queue and can be read there with its
  // seq. Numbering per link would restart at 1, which is not greater than the seq of the last item
  // above; the count must therefore run on across the links of a table.
  runtime::detail::push(next, runtime::detail::event_item("e", {1}, 3), 1, t0);
  EXPECT_GT(next.queue.front().first["seq"].get<std::uint64_t>(),
            again[1]["seq"].get<std::uint64_t>());
}

TEST(FrameLinks, ASecondRequestReleasesTheFirst) {
  Answers first;
  Answers second;
  FrameLinks table;
  FrameLink& link = runtime::detail::open_link(table, "velmor://app", "t", t0);
  runtime::detail::wait_on(link, first.reply(), t0);
  // A link holds one waiting request at a time. The older one is completed as a success with no
  // items, not rejected, and the newer one takes its place.
  runtime::detail::wait_on(link, second.reply(), t0);
  ASSERT_EQ(first.got.size(), 1U);
  EXPECT_EQ(first.got[0], std::make_pair(true, json::array()));
  EXPECT_TRUE(second.got.empty());
}

TEST(FrameLinks, AFullQueueDropsItsOldestItems) {
  using runtime::detail::max_queued_bytes;
  using runtime::detail::max_queued_items;
  FrameLinks table;
  FrameLink& link = runtime::detail::open_link(table, "velmor://app", "t", t0);
  // The items are the bare numbers 0 to max_queued_items + 4, each of declared size 1. Five too
  // many are pushed, so 0 to 4 are dropped from the front, and 5 is left as the oldest.
  for (std::size_t n = 0; n < max_queued_items + 5; ++n) runtime::detail::push(link, n, 1, t0);
  ASSERT_EQ(link.queue.size(), max_queued_items);
  EXPECT_EQ(link.queue.front().first, 5);
  EXPECT_EQ(link.queue.back().first, max_queued_items + 4);

  FrameLink& big = runtime::detail::open_link(table, "velmor://app", "u", t0);
  // Just over half the byte limit: one such item fits and two do not. Each push therefore drops
  // the item before it, and after 0, 1 and 2 only 2 is left, with queued_bytes back at one half.
  const std::size_t half = max_queued_bytes / 2 + 1;
  for (int n = 0; n < 3; ++n) runtime::detail::push(big, n, half, t0);
  ASSERT_EQ(big.queue.size(), 1U);
  EXPECT_EQ(big.queue.front().first, 2);
  EXPECT_EQ(big.queued_bytes, half);
  // An item bigger than the whole limit would not fit even into an empty queue. It is refused by
  // itself, and the item already queued stays.
  runtime::detail::push(big, "too big", max_queued_bytes + 1, t0);
  EXPECT_EQ(big.queue.size(), 1U);
}

TEST(FrameLinks, ADroppedLinkAnswersItsRequestGone) {
  Answers a;
  Answers b;
  Answers c;
  FrameLinks table;
  runtime::detail::wait_on(runtime::detail::open_link(table, "velmor://app", "a", t0), a.reply(),
                           t0);
  FrameLink& second = runtime::detail::open_link(table, "velmor://app", "b", t0);
  runtime::detail::wait_on(second, b.reply(), t0);
  // Closing is by id and touches one link: b's request is rejected with the unanswered text while
  // a's keeps waiting, until close_all rejects it too.
  runtime::detail::close_link(table, second.id);
  ASSERT_EQ(b.got.size(), 1U);
  EXPECT_EQ(b.got[0], std::make_pair(false, json(runtime::unanswered(".link/poll"))));
  EXPECT_TRUE(a.got.empty());
  runtime::detail::close_all(table);
  ASSERT_EQ(a.got.size(), 1U);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_TRUE(table.links.empty());
  {
    // Leaving this block destroys a table whose request still waits, and that alone must reject
    // it. The record c is declared outside, so it is still there to take the answer.
    FrameLinks gone_with_its_window;
    runtime::detail::wait_on(
        runtime::detail::open_link(gone_with_its_window, "velmor://app", "c", t0), c.reply(), t0);
  }
  ASSERT_EQ(c.got.size(), 1U);
  EXPECT_FALSE(c.got[0].first);
}

TEST(FrameLinks, SweepKeepsLiveLinksAndDropsSilentOnes) {
  using runtime::detail::link_keepalive;
  using runtime::detail::link_stale_after;
  Answers live;
  FrameLinks table;
  FrameLink& waiting = runtime::detail::open_link(table, "velmor://app", "w", t0);
  runtime::detail::wait_on(waiting, live.reply(), t0);
  // The ids are kept because sweep may remove a link, and a reference to it would then dangle.
  // Looking up an id that is gone gives a null pointer instead.
  const std::uint64_t waiting_id = waiting.id;
  const std::uint64_t silent_id = runtime::detail::open_link(table, "velmor://app", "s", t0).id;

  // One second before the keepalive time nothing happens; at exactly that time the waiting request
  // gets an empty success. The link that does not wait is left alone by both sweeps.
  runtime::detail::sweep(table, t0 + link_keepalive - std::chrono::seconds(1));
  EXPECT_TRUE(live.got.empty());
  runtime::detail::sweep(table, t0 + link_keepalive);
  ASSERT_EQ(live.got.size(), 1U);
  EXPECT_EQ(live.got[0], std::make_pair(true, json::array()));  // ask again
  EXPECT_NE(runtime::detail::link_by_id(table, silent_id), nullptr);

  // The silent link was last heard of at t0, so it is dropped at exactly t0 + link_stale_after.
  // The other one survives because its time counts from its answer at t0 + link_keepalive.
  runtime::detail::sweep(table, t0 + link_stale_after);
  EXPECT_EQ(runtime::detail::link_by_id(table, silent_id), nullptr);
  // The live one's document did not ask again after its answer: it goes later.
  ASSERT_NE(runtime::detail::link_by_id(table, waiting_id), nullptr);
  // This is link_stale_after past that answer, and no new request has come since, so the second
  // link goes as well.
  runtime::detail::sweep(table, t0 + link_keepalive + link_stale_after);
  EXPECT_EQ(runtime::detail::link_by_id(table, waiting_id), nullptr);
}

TEST(FrameLinks, AFullWindowMakesRoomWithItsStalestLink) {
  using runtime::detail::max_links_per_window;
  // Sized once and never grown: the replies hold the addresses of these elements, and a
  // reallocation would leave them dangling.
  std::vector<Answers> answers(max_links_per_window);
  FrameLinks table;
  std::uint64_t silent = 0;
  for (std::size_t n = 0; n < max_links_per_window; ++n) {
    // Each link opens one second after the one before, so "t0" has waited longest and the order of
    // eviction is definite.
    const auto at = t0 + std::chrono::seconds(n);
    FrameLink& link =
        runtime::detail::open_link(table, "velmor://app", "t" + std::to_string(n), at);
    if (n == 7) {
      silent = link.id;  // the only one that does not wait
    } else {
      runtime::detail::wait_on(link, answers[n].reply(), at);
    }
  }
  // The table is full, so opening one more evicts one. The link that does not wait goes first,
  // although links 0 to 6 are older.
  runtime::detail::open_link(table, "velmor://app", "new", t0 + std::chrono::hours(1));
  EXPECT_EQ(table.links.size(), max_links_per_window);
  EXPECT_EQ(runtime::detail::link_by_id(table, silent), nullptr);
  // "new" does not wait either, but it was opened at this same moment, so it is kept and "t0"
  // goes, its request rejected.
  runtime::detail::open_link(table, "velmor://app", "newer", t0 + std::chrono::hours(1));
  EXPECT_EQ(runtime::detail::find_link(table, "t0"), nullptr);  // then the longest waiting
  ASSERT_EQ(answers[0].got.size(), 1U);
  EXPECT_FALSE(answers[0].got[0].first);
}

}  // namespace

namespace {

using runtime::detail::find_place;
using runtime::detail::FramePlace;
using runtime::detail::FramePlaces;
using runtime::detail::max_frame_places;
using runtime::detail::parse_place_report;

// Pads the decimal number with zeros to 32 characters, so 1 becomes 31 zeros and a 1. Decimal
// digits are also valid lower-case hex, the form parse_place_report accepts.
std::string nonce(std::size_t n) {
  std::string hex = std::to_string(n);
  return std::string(32 - hex.size(), '0') + hex;
}

TEST(FramePlaces, AReportedPlaceIsFoundByItsNonceAndKeepsItsFirstReport) {
  FramePlaces places;
  // record_place and clear_places have no using declaration; they are found through their
  // FramePlaces argument.
  record_place(places, nonce(1), FramePlace{"http://127.0.0.1:1", {"velmor://app"}});
  // The same nonce again, now with no ancestors. The repeat is ignored, so a later report cannot
  // turn a framed document into a top-level one.
  record_place(places, nonce(1), FramePlace{"http://127.0.0.1:1", {}});
  const FramePlace* place = find_place(places, nonce(1));
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(place->ancestors, std::vector<std::string>{"velmor://app"});
  EXPECT_EQ(find_place(places, nonce(2)), nullptr);
  EXPECT_EQ(find_place(places, ""), nullptr);
  clear_places(places);
  EXPECT_EQ(find_place(places, nonce(1)), nullptr);
}

TEST(FramePlaces, AFullTableEvictsFramesAndKeepsTopLevelDocuments) {
  FramePlaces places;
  // No ancestors means a top-level document. It is also the oldest entry, so eviction by age alone
  // would remove it first.
  record_place(places, nonce(0), FramePlace{"velmor://app", {}});
  // Adds max_frame_places + 9 frames to the one document, ten entries more than fit. The earliest
  // frame has to go and the latest has to be there, while the document stays.
  for (std::size_t n = 1; n < max_frame_places + 10; ++n) {
    record_place(places, nonce(n), FramePlace{"http://localhost:1", {"velmor://app"}});
  }
  EXPECT_EQ(places.by_nonce.size(), max_frame_places);
  EXPECT_NE(find_place(places, nonce(0)), nullptr);
  EXPECT_EQ(find_place(places, nonce(1)), nullptr);
  EXPECT_NE(find_place(places, nonce(max_frame_places + 9)), nullptr);
}

TEST(FramePlaces, OnlyAWellFormedReportIsTaken) {
  const std::string good = R"({"nonce":"0123456789abcdef0123456789abcdef","ancestors":["a","b"]})";
  auto report = parse_place_report(good);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->nonce, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(report->ancestors, (std::vector<std::string>{"a", "b"}));
  // The nonce is the good one and every ancestor is a string, so the 65 entries are the only
  // reason to refuse this report. The other bad reports likewise break one rule each, such as
  // upper-case hex, a short nonce or an ancestor that is a number.
  std::string deep = R"({"nonce":"0123456789abcdef0123456789abcdef","ancestors":[)";
  for (int i = 0; i < 65; ++i) deep += std::string(i ? "," : "") + "\"a\"";
  deep += "]}";
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"ancestors":[]})"),
        std::string(R"({"nonce":"0123456789ABCDEF0123456789ABCDEF","ancestors":[]})"),
        std::string(R"({"nonce":"0123","ancestors":[]})"),
        std::string(R"({"nonce":"0123456789abcdef0123456789abcdef","ancestors":[1]})"),
        std::string(R"({"nonce":"0123456789abcdef0123456789abcdef","ancestors":"a"})"), deep}) {
    EXPECT_FALSE(parse_place_report(bad)) << bad;
  }
}

}  // namespace
