// A child's output on its way to the consumer: cut into lines and bounded
// chunks, then queued with a bound on what is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "event_queue.hpp"
#include "line_splitter.hpp"

namespace {

using runtime::process::EventQueue;
using runtime::process::Failure;
using runtime::process::Item;
using runtime::process::LineSplitter;
using runtime::process::max_chunk;
using runtime::process::OutputRun;
using runtime::process::Terminated;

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

runtime::process::OutputRun run_of(bool is_stderr, std::vector<std::string> chunks) {
  runtime::process::OutputRun run;
  run.is_stderr = is_stderr;
  for (const std::string& chunk : chunks) {
    run.bytes += chunk;
    run.ends.push_back(run.bytes.size());
  }
  return run;
}

// One next_runs answer, waited for.
std::vector<Item> next_runs(EventQueue& queue, runtime::AsyncRuntime& async) {
  auto answer = std::make_shared<std::promise<std::vector<Item>>>();
  std::future<std::vector<Item>> answered = answer->get_future();
  queue.next_runs(async,
                  [answer](std::vector<Item> items) { answer->set_value(std::move(items)); });
  return answered.get();
}

std::vector<std::string> describe(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) {
    if (const auto* run = std::get_if<OutputRun>(&item)) {
      std::string runs = run->is_stderr ? "err" : "out";
      for (std::size_t i = 0; i < run->size(); ++i) runs += ":" + std::string(run->chunk(i));
      out.push_back(runs);
    } else if (const auto* failure = std::get_if<Failure>(&item)) {
      out.push_back("failure:" + failure->message);
    } else {
      out.push_back("exit:" + std::to_string(std::get<Terminated>(item).code.value_or(-1)));
    }
  }
  return out;
}

// Everything queued goes out at once, runs whole and in the order pushed; a
// later answer takes what came meanwhile, and the end is an empty answer, as
// often as it is asked for.
TEST(EventQueue, HandsOverEverythingQueuedInOrderThenTheEnd) {
  runtime::AsyncRuntime async(1);
  EventQueue queue([] {});
  queue.push(OutputRun{});  // nothing to hand over
  queue.push(run_of(true, {"a\n", "bb\n", "c"}));
  queue.push(run_of(false, {"d\n"}));
  queue.push(run_of(true, {"e"}));
  EXPECT_EQ(describe(next_runs(queue, async)),
            (std::vector<std::string>{"err:a\n:bb\n:c", "out:d\n", "err:e"}));

  queue.push(run_of(false, {"f"}));
  queue.push(Failure{"broken"});
  queue.push(Terminated{3, std::nullopt});
  queue.finish();
  EXPECT_EQ(describe(next_runs(queue, async)),
            (std::vector<std::string>{"out:f", "failure:broken", "exit:3"}));
  EXPECT_TRUE(next_runs(queue, async).empty());
  EXPECT_TRUE(next_runs(queue, async).empty());
}

// A run costs what its chunks would one by one: each its bytes and the
// overhead; a failure its message and the overhead, the termination the
// overhead alone. Full is at the capacity, not past it.
TEST(EventQueue, ItemsCostTheirBytesAndAnOverheadEach) {
  constexpr std::size_t overhead = runtime::process::event_overhead;
  struct Case {
    const char* name;
    Item item;
    std::size_t cost;
  };
  const std::vector<Case> cases = {
      {"run", run_of(false, {"a\n", "bb\n", "c"}), 3 * overhead + 6},
      {"stderr_run", run_of(true, {"x"}), overhead + 1},
      {"failure", Failure{"boom"}, overhead + 4},
      {"termination", Terminated{0, std::nullopt}, overhead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime::process::cost_of(c.item), c.cost);
    EventQueue exactly([] {}, c.cost);
    exactly.push(c.item);
    EXPECT_FALSE(exactly.has_room());
    EventQueue one_more([] {}, c.cost + 1);
    one_more.push(c.item);
    EXPECT_TRUE(one_more.has_room());
  }
}

// A producer that found the queue full is woken once an answer has emptied it,
// once per stall; one that never stalled is not.
TEST(EventQueue, AFullQueueStallsTheProducerUntilAnAnswerWakesIt) {
  runtime::AsyncRuntime async(1);
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; }, 4 * runtime::process::event_overhead);
  int pushed = 0;
  while (queue.has_room()) {
    queue.push(run_of(false, {"x"}));
    ++pushed;
  }
  EXPECT_EQ(pushed, 4);  // each costs its overhead plus one byte
  EXPECT_FALSE(queue.has_room());
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_EQ(describe(next_runs(queue, async)),
            (std::vector<std::string>{"out:x", "out:x", "out:x", "out:x"}));
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(queue.has_room());

  queue.push(run_of(false, {"y"}));
  EXPECT_EQ(describe(next_runs(queue, async)), std::vector<std::string>{"out:y"});
  EXPECT_EQ(wakes.load(), 1);
}

// Once nobody reads, the producer never waits: what was queued and what comes
// later is dropped, and the end follows with nothing before it.
TEST(EventQueue, DropsEverythingOnceAbandoned) {
  runtime::AsyncRuntime async(1);
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; }, runtime::process::event_overhead);
  queue.push(run_of(false, {"full"}));
  EXPECT_FALSE(queue.has_room());
  queue.abandon();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(queue.has_room());
  queue.push(run_of(false, {"later"}));
  queue.push(Terminated{0, std::nullopt});
  EXPECT_TRUE(queue.has_room());
  queue.finish();
  EXPECT_TRUE(next_runs(queue, async).empty());
}

// A handler that waits is served by the push, on a worker of the runtime, not
// on the producer's thread; one that waits for the end gets it from finish().
TEST(EventQueue, AWaitingHandlerIsServedOnTheRuntime) {
  runtime::AsyncRuntime async(1);
  EventQueue queue([] {});
  auto first = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> served_on = first->get_future();
  std::vector<Item> got;
  queue.next_runs(async, [first, &got](std::vector<Item> items) {
    got = std::move(items);
    first->set_value(std::this_thread::get_id());
  });
  queue.push(run_of(false, {"hello\n"}));
  EXPECT_NE(served_on.get(), std::this_thread::get_id());
  EXPECT_EQ(describe(got), std::vector<std::string>{"out:hello\n"});

  auto end = std::make_shared<std::promise<std::vector<Item>>>();
  std::future<std::vector<Item>> ended = end->get_future();
  queue.next_runs(async, [end](std::vector<Item> items) { end->set_value(std::move(items)); });
  queue.finish();
  EXPECT_TRUE(ended.get().empty());
}

}  // namespace
