// The backend's standard-error record (bounded, counted in characters, lossy
// UTF-8) and the text that describes the backend's exit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/events.hpp"
#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
using app_lib::backend::events::record_stderr;
using app_lib::backend::events::termination_message;

// Output chunks go through record_stderr into a string the caller owns, and termination_message
// then turns an exit code or signal plus that string into the text to report. The record holds at
// most 4000 characters; past that it becomes the first 1987, this marker and the last 1987.
// Expected values are built from the same marker and half length, so both must agree with the code
// under test. Bad UTF-8 is replaced before counting, and the log receives each chunk as well.
const std::string kMarker = "\n[...stderr truncated...]\n";
// Two halves of 1987 and the marker's 26 characters make exactly 4000. A record that has been cut
// is therefore already full, and one more character causes another cut.
constexpr std::size_t kHalf = 1987;

// The count is of units, not bytes: the three-byte euro sign repeated 4000 times gives 12000
// bytes.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Starts from an empty record and adds the chunks one by one, so a cut can happen after any of
// them and later chunks then work on the shortened text.
std::string record_of(const std::vector<std::string>& chunks) {
  std::string record;
  for (const std::string& chunk : chunks) record_stderr(1, record, chunk);
  return record;
}

// The limit is inclusive: a record of exactly 4000 characters comes back unchanged, without a
// marker.
TEST(StderrRecord, KeepsExactly4000Characters) {
  const std::string ascii = repeat("x", 4000);
  EXPECT_EQ(record_of({ascii}), ascii);
  // 4000 characters of three bytes each: counted as characters, not bytes.
  const std::string euros = repeat("\xE2\x82\xAC", 4000);
  EXPECT_EQ(record_of({euros}), euros);
}

// One character too many costs 27, since room must be made for the marker: of the 3999 x's, 1986
// stay on each side. The distinct first and last letters show that both ends survive.
TEST(StderrRecord, Cuts4001CharactersToHeadMarkerTail) {
  const std::string text = "h" + repeat("x", 3999) + "t";
  EXPECT_EQ(record_of({text}),
            "h" + repeat("x", kHalf - 1) + kMarker + repeat("x", kHalf - 1) + "t");
}

TEST(StderrRecord, CountsMultiByteCharactersAsOne) {
  // Two-, three- and four-byte characters, 4001 of them.
  const std::string head = repeat("\xC3\xA9", kHalf);          // é
  // 4001 less two halves of 1987 leaves 27, so the cut removes exactly this middle piece and keeps
  // the head and tail whole.
  const std::string middle = repeat("\xE2\x82\xAC", 27);       // €
  const std::string tail = repeat("\xF0\x9F\x98\x80", kHalf);  // 😀
  EXPECT_EQ(record_of({head + middle + tail}), head + kMarker + tail);
}

TEST(StderrRecord, HeadKeepsTheBeginningAndTailTheLatestOutput) {
  // The b's bring the record to 6000 characters, cut to 1987 a's, the marker and 1987 b's. The c's
  // then make 4100, and the last 1987 of those are 1887 b's and 100 c's.
  const std::string record = record_of({repeat("a", 3000), repeat("b", 3000), repeat("c", 100)});
  // The first cut's marker falls out at the second cut.
  EXPECT_EQ(record, repeat("a", kHalf) + kMarker + repeat("b", kHalf - 100) + repeat("c", 100));
}

TEST(StderrRecord, ReplacesInvalidUtf8) {
  EXPECT_EQ(record_of({"ok \xFF\xFE end\n"}), "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  // A character cut short counts as one replacement character.
  const std::string cut_short = repeat("y", 3999) + "\xE2\x82" + "z";
  // The two bytes E2 82 count as one character, which makes 4001 in total. The tail is then 1985
  // y's, the replacement character and z; counting each byte would leave one y fewer.
  EXPECT_EQ(record_of({cut_short}),
            repeat("y", kHalf) + kMarker + repeat("y", kHalf - 2) + "\xEF\xBF\xBD" + "z");
}

TEST(StderrRecord, LogsEachChunkAsReceived) {
  const TempDir dir;
  const fs::path file = dir.path() / "velmor-desktop.log";
  // The test stops here if the log cannot be installed, because the checks below read what
  // record_stderr writes to this file.
  ASSERT_TRUE(runtime::log::install({.threshold = runtime::log::Level::Info,
                                     .to_stdout = false,
                                     .file = file,
                                     .max_file_size = 0}));
  std::string record;
  record_stderr(7, record, "first\n");
  record_stderr(7, record, "bad \xC0 byte");
  const std::string log = read_file(file);
  // The chunk's own line feed stays: an empty line follows the record.
  EXPECT_NE(log.find("[app_lib::backend::events][ERROR] [backend:7] stderr: first\n\n"),
            std::string::npos)
      << log;
  // The logged chunk has its bad byte replaced too. Only a substring is searched for, so whatever
  // the log puts before the target name is left unchecked.
  EXPECT_NE(
      log.find("[app_lib::backend::events][ERROR] [backend:7] stderr: bad \xEF\xBF\xBD byte\n"),
      std::string::npos)
      << log;
}

// Either, both or neither of code and signal may be set; record is the stderr text as collected,
// before any trimming.
struct Exit {
  const char* name;
  std::optional<int> code;
  std::optional<int> signal;
  std::string record;
  std::string message;
};

class Termination : public testing::TestWithParam<Exit> {};

TEST_P(Termination, DescribesTheExit) {
  const Exit& e = GetParam();
  EXPECT_EQ(termination_message(e.code, e.signal, e.record), e.message);
}

// A code takes precedence over a signal, and code 0 still counts as unexpected. The stderr text is
// trimmed at both ends while its inner line feeds stay. If nothing is left, as with white space
// that includes U+3000 and U+00A0, the "Last stderr" section is dropped altogether.
INSTANTIATE_TEST_SUITE_P(
    Exits, Termination,
    testing::Values(
        Exit{"code", 1, std::nullopt, "", "backend process exited unexpectedly with code 1"},
        Exit{"code_zero", 0, std::nullopt, "", "backend process exited unexpectedly with code 0"},
        Exit{"negative_code", -2, std::nullopt, "",
             "backend process exited unexpectedly with code -2"},
        Exit{"signal", std::nullopt, 9, "", "backend process exited unexpectedly by signal 9"},
        Exit{"neither", std::nullopt, std::nullopt, "", "backend process exited unexpectedly"},
        Exit{"code_wins_over_signal", 4, 15, "", "backend process exited unexpectedly with code 4"},
        Exit{"with_stderr", 2, std::nullopt, "\n  Traceback: boom\nValueError: x\n\n",
             "backend process exited unexpectedly with code 2\n\nLast stderr:\nTraceback: "
             "boom\nValueError: x"},
        Exit{"signal_with_stderr", std::nullopt, 6, "abort\n",
             "backend process exited unexpectedly by signal 6\n\nLast stderr:\nabort"},
        Exit{"white_space_only_stderr", 1, std::nullopt, " \n\t\r\n\xE3\x80\x80\xC2\xA0",
             "backend process exited unexpectedly with code 1"}),
    [](const testing::TestParamInfo<Exit>& info) { return std::string(info.param.name); });

TEST(Termination, FiveThousandCharactersOfStderrThenCode1) {
  // 100 lines of 50 characters, delivered a line at a time.
  std::string written;
  std::string record;
  for (int line = 0; line < 100; ++line) {
    std::string text = "line " + std::to_string(line) + " ";
    text += std::string(49 - text.size(), static_cast<char>('a' + line % 26)) + "\n";
    written += text;
    // The 80th line fills the record to exactly 4000 characters, and each of the 20 lines after it
    // forces a new cut. The outcome must equal a single cut of the whole text, which is how the
    // expected value is built.
    record_stderr(1, record, text);
  }
  // The text is plain ASCII, so byte positions in substr below are also character positions.
  ASSERT_EQ(written.size(), 5000U);
  std::string kept = written.substr(0, kHalf) + kMarker + written.substr(5000 - kHalf);
  kept.pop_back();  // the final line feed, trimmed
  EXPECT_EQ(termination_message(1, std::nullopt, record),
            "backend process exited unexpectedly with code 1\n\nLast stderr:\n" + kept);
}

}  // namespace
