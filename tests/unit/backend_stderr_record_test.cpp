// The standard-error record kept as it grows gives, after every chunk, the text
// that cutting the whole record again would give.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/stderr_record.hpp"
#include "runtime/utf8.hpp"

namespace {

namespace utf8 = runtime::utf8;
using app_lib::backend::StderrRecord;

// The rule written out: append, count, and past 4000 characters keep the first
// and last 1987 around the marker.
void cut_whole(std::string& record, const std::string& chunk) {
  record += chunk;
  if (utf8::count_scalars(record) <= 4000) return;
  record = std::string(utf8::first_scalars(record, 1987)) + "\n[...stderr truncated...]\n" +
           std::string(utf8::last_scalars(record, 1987));
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct Feed {
  const char* name;
  std::vector<std::string> units;  // repeated in turn
  std::size_t chunks;
};

class GrowingRecord : public testing::TestWithParam<Feed> {};

TEST_P(GrowingRecord, MatchesCuttingTheWholeRecordAfterEveryChunk) {
  const Feed& feed = GetParam();
  std::string reference;
  StderrRecord record;
  for (std::size_t i = 0; i < feed.chunks; ++i) {
    // Each chunk says where it is, so that a wrong piece cannot look right.
    const std::string chunk = std::to_string(i) + feed.units[i % feed.units.size()];
    cut_whole(reference, chunk);
    record.append(chunk);
    ASSERT_EQ(record.text(), reference) << "after chunk " << i;
  }
}

// Chunks added a run at a time, runs of several lengths, as the watcher adds
// each batch's standard error.
TEST_P(GrowingRecord, RunsOfChunksMatchCuttingAfterEveryChunk) {
  const Feed& feed = GetParam();
  for (const std::size_t run_length : {std::size_t{2}, std::size_t{7}, std::size_t{600}}) {
    SCOPED_TRACE(run_length);
    std::string reference;
    StderrRecord record;
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < feed.chunks; ++i) {
      chunks.push_back(std::to_string(i) + feed.units[i % feed.units.size()]);
      cut_whole(reference, chunks.back());
      if (chunks.size() < run_length && i + 1 < feed.chunks) continue;
      const std::vector<std::string_view> run(chunks.begin(), chunks.end());
      record.append(run);
      ASSERT_EQ(record.text(), reference) << "after chunk " << i;
      chunks.clear();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, GrowingRecord,
    testing::Values(
        // Short lines: the first cut comes mid-stream, then the tail moves on.
        Feed{"lines", {std::string(97, 'x') + "\n"}, 3000},
        // Two-, three- and four-byte characters at every offset of the cut.
        Feed{"multi_byte", {"\xC3\xA9\n", "\xE2\x82\xAC\xE2\x82\xAC", "\xF0\x9F\x98\x80!"}, 5000},
        // Chunks that reach 4000 exactly, pass it by one, and are empty.
        Feed{"boundaries", {std::string(3995, 'a'), "", "b", std::string(1986, 'c')}, 40},
        // Chunks larger than the record and than the tail's slack.
        Feed{"large", {std::string(70000, 'l'), "\n", repeat("\xE2\x82\xAC", 5000)}, 9}),
    [](const testing::TestParamInfo<Feed>& info) { return std::string(info.param.name); });

TEST(GrowingRecord, ContinuesFromAnEarlierCutRecordLikeTheRule) {
  std::string reference;
  cut_whole(reference, std::string(5000, 'r'));
  StderrRecord record(reference);
  for (const std::string& chunk : {std::string("tail\n"), std::string(3000, 's')}) {
    cut_whole(reference, chunk);
    record.append(chunk);
    EXPECT_EQ(record.text(), reference);
  }
}

}  // namespace
