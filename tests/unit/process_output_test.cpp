// A child's output on its way to the consumer: cut into lines and bounded
// chunks, then queued with a bound on what is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.hpp"
#include "line_splitter.hpp"

namespace {

using runtime::process::Event;
using runtime::process::EventQueue;
using runtime::process::LineSplitter;
using runtime::process::max_chunk;
using runtime::process::Stderr;
using runtime::process::Stdout;

std::vector<std::string> chunks(LineSplitter& lines) {
  std::vector<std::string> out;
  while (auto chunk = lines.take()) out.push_back(*chunk);
  return out;
}

TEST(LineSplitter, LinesThenTheRestAtTheEnd) {
  LineSplitter lines;
  lines.feed("one\ntw");
  EXPECT_TRUE(lines.has_chunk());
  EXPECT_EQ(chunks(lines), std::vector<std::string>{"one\n"});
  EXPECT_FALSE(lines.has_chunk());  // "tw" waits for its newline
  lines.feed("o\n\nthree");
  EXPECT_EQ(chunks(lines), (std::vector<std::string>{"two\n", "\n"}));
  lines.finish();
  EXPECT_EQ(chunks(lines), std::vector<std::string>{"three"});
  EXPECT_FALSE(lines.has_chunk());
}

TEST(LineSplitter, LongLinesInChunksOnCharacterBoundaries) {
  LineSplitter lines;
  // "é" straddles the chunk limit: the first chunk stops before it.
  const std::string line = std::string(max_chunk - 1, 'a') + "\xC3\xA9" + std::string(10, 'b');
  lines.feed(line + "\n");
  const auto got = chunks(lines);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::string(max_chunk - 1, 'a'));
  EXPECT_EQ(got[1], "\xC3\xA9" + std::string(10, 'b') + "\n");
  // Without a newline a full chunk is still handed on.
  lines.feed(std::string(max_chunk + 5, 'c'));
  EXPECT_EQ(chunks(lines), std::vector<std::string>{std::string(max_chunk, 'c')});
}

// A run holds the chunks take() would give, one after another, whatever was
// taken before and however the bytes arrived.
TEST(LineSplitter, ARunHoldsTheChunksTakeWouldGive) {
  const std::string long_line = std::string(max_chunk - 1, 'a') + "\xC3\xA9" + "b\n";
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
  };
  const std::vector<Case> cases = {
      {"lines", {"one\ntw", "o\n\nthree", "\nfour"}},
      {"long_line", {"x\n" + long_line + "y", "z\n"}},
      {"no_line_feed", {std::string(max_chunk + 5, 'c'), std::string(max_chunk, 'd')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter one_by_one;
    LineSplitter in_runs;
    std::vector<std::string> expected;
    std::vector<std::string> got;
    for (std::size_t i = 0; i <= c.feeds.size(); ++i) {
      if (i < c.feeds.size()) {
        one_by_one.feed(c.feeds[i]);
        in_runs.feed(c.feeds[i]);
      } else {
        one_by_one.finish();
        in_runs.finish();
      }
      for (const std::string& chunk : chunks(one_by_one)) expected.push_back(chunk);
      runtime::process::OutputRun run;
      in_runs.take_into(run);
      ASSERT_EQ(run.ends.empty() ? 0 : run.ends.back(), run.bytes.size());
      for (std::size_t k = 0; k < run.size(); ++k) got.emplace_back(run.chunk(k));
      EXPECT_EQ(got, expected) << "after feed " << i;
      EXPECT_FALSE(in_runs.has_chunk());
    }
  }
}

// Runs are handed out whole by next_runs(), a chunk at a time by recv(), and
// as events by next_batch(); each chunk costs what its event would.
TEST(EventQueue, RunsGoOutWholeOrAsTheirEvents) {
  runtime::AsyncRuntime async(1);
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; }, 3 * runtime::process::event_overhead + 6);
  runtime::process::OutputRun run;
  run.is_stderr = true;
  run.bytes = "a\nbb\nc";
  run.ends = {2, 5, 6};
  queue.push(runtime::process::OutputRun{});  // nothing to hand over
  queue.push(std::move(run));
  EXPECT_FALSE(queue.has_room());
  const auto first = queue.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<Stderr>(*first).bytes, "a\n");
  EXPECT_EQ(wakes.load(), 0);  // two thirds of it still pending

  queue.push(Stdout{"d"});
  std::promise<std::vector<runtime::process::Item>> items;
  queue.next_runs(async,
                  [&](std::vector<runtime::process::Item> i) { items.set_value(std::move(i)); });
  const std::vector<runtime::process::Item> got = items.get_future().get();
  ASSERT_EQ(got.size(), 2U);
  const auto& rest = std::get<runtime::process::OutputRun>(got[0]);
  EXPECT_TRUE(rest.is_stderr);
  ASSERT_EQ(rest.size(), 2U);
  EXPECT_EQ(rest.chunk(0), "bb\n");
  EXPECT_EQ(rest.chunk(1), "c");
  EXPECT_EQ(std::get<Stdout>(std::get<Event>(got[1])).bytes, "d");
  EXPECT_EQ(wakes.load(), 1);

  runtime::process::OutputRun out;
  out.bytes = "e\nf";
  out.ends = {2, 3};
  queue.push(std::move(out));
  std::promise<std::vector<Event>> batch;
  queue.next_batch(async, [&](std::vector<Event> b) { batch.set_value(std::move(b)); });
  const std::vector<Event> events = batch.get_future().get();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<Stdout>(events[0]).bytes, "e\n");
  EXPECT_EQ(std::get<Stdout>(events[1]).bytes, "f");
  EXPECT_TRUE(queue.has_room());
}

TEST(EventQueue, BoundedByCostAndWakesTheProducerAtHalf) {
  std::atomic<int> wakes{0};
  const std::size_t capacity = 4 * runtime::process::event_overhead;
  EventQueue queue([&] { ++wakes; }, capacity);
  int pushed = 0;
  while (queue.has_room()) {
    queue.push(Stdout{"x"});
    ++pushed;
  }
  EXPECT_EQ(pushed, 4);  // each costs its overhead plus one byte
  EXPECT_FALSE(queue.has_room());
  ASSERT_TRUE(queue.recv().has_value());
  ASSERT_TRUE(queue.recv().has_value());
  EXPECT_EQ(wakes.load(), 0);  // still at half: the producer sleeps on
  ASSERT_TRUE(queue.recv().has_value());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(queue.has_room());
}

TEST(EventQueue, EndsAfterTheLastEventAndDropsOnceAbandoned) {
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; });
  queue.push(Stdout{"last"});
  queue.finish();
  const auto event = queue.recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<Stdout>(*event).bytes, "last");
  EXPECT_FALSE(queue.recv().has_value());

  EventQueue abandoned([&] { ++wakes; }, runtime::process::event_overhead);
  abandoned.push(Stdout{"full"});
  EXPECT_FALSE(abandoned.has_room());
  abandoned.abandon();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(abandoned.has_room());  // the producer never waits for a reader that left
}

TEST(EventQueue, AWaitingHandlerGetsTheNextEventOnTheRuntime) {
  runtime::AsyncRuntime async(1);
  EventQueue queue([] {});
  std::promise<std::optional<Event>> first;
  queue.next(async, [&](std::optional<Event> e) { first.set_value(std::move(e)); });
  queue.push(Stdout{"hello"});
  const auto got = first.get_future().get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<Stdout>(*got).bytes, "hello");
  std::promise<std::optional<Event>> end;
  queue.next(async, [&](std::optional<Event> e) { end.set_value(std::move(e)); });
  queue.finish();
  EXPECT_FALSE(end.get_future().get().has_value());
}

// A batch pushed under one lock reaches a waiting next_batch() whole and in
// order; a later next_batch() takes everything queued meanwhile, and the end is
// an empty batch.
TEST(EventQueue, NextBatchTakesEverythingQueuedThenAnEmptyBatch) {
  runtime::AsyncRuntime async(1);
  EventQueue queue([] {});
  const auto bytes_of = [](const std::vector<Event>& batch) {
    std::vector<std::string> out;
    for (const Event& e : batch) {
      if (const auto* o = std::get_if<Stdout>(&e)) out.push_back("out:" + o->bytes);
      if (const auto* r = std::get_if<Stderr>(&e)) out.push_back("err:" + r->bytes);
    }
    return out;
  };
  std::promise<std::vector<Event>> waiting;
  queue.next_batch(async, [&](std::vector<Event> b) { waiting.set_value(std::move(b)); });
  std::vector<Event> batch;
  batch.emplace_back(Stdout{"a"});
  batch.emplace_back(Stderr{"b"});
  queue.push(std::move(batch));
  EXPECT_EQ(bytes_of(waiting.get_future().get()), (std::vector<std::string>{"out:a", "err:b"}));

  queue.push(Stdout{"c"});
  queue.push(std::vector<Event>{});  // nothing to hand over
  queue.push(Stderr{"d"});
  std::promise<std::vector<Event>> queued;
  queue.next_batch(async, [&](std::vector<Event> b) { queued.set_value(std::move(b)); });
  EXPECT_EQ(bytes_of(queued.get_future().get()), (std::vector<std::string>{"out:c", "err:d"}));

  std::promise<std::vector<Event>> end;
  queue.next_batch(async, [&](std::vector<Event> b) { end.set_value(std::move(b)); });
  queue.finish();
  EXPECT_TRUE(end.get_future().get().empty());

  // Taking a full queue's batch wakes the stalled producer.
  std::atomic<int> wakes{0};
  EventQueue full([&] { ++wakes; }, 2 * runtime::process::event_overhead);
  full.push(Stdout{"x"});
  full.push(Stdout{"y"});
  EXPECT_FALSE(full.has_room());
  std::promise<std::vector<Event>> taken;
  full.next_batch(async, [&](std::vector<Event> b) { taken.set_value(std::move(b)); });
  EXPECT_EQ(bytes_of(taken.get_future().get()), (std::vector<std::string>{"out:x", "out:y"}));
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(full.has_room());
}

}  // namespace
