// The backend's ready line: the prefix, the white space around it, the payload
// shapes that announce a port and those that do not.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/events.hpp"
#include "line_splitter.hpp"

namespace {

using app_lib::backend::events::ready_port_from_chunk;
using app_lib::backend::events::ready_port_from_stdout;
using app_lib::backend::events::StdoutLines;

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. An empty port means that the text announces nothing, which
// differs from port 0, a valid announcement.
struct Case {
  const char* name;
  std::string text;
  std::optional<std::uint16_t> port;
};

const std::string kWord = "MIREVALDEN_BACKEND_READY";
// Built from kWord, so it has to stay below it: constants in one file are initialised from top to
// bottom.
const std::string kPrefix = kWord + " ";

class ReadyLine : public testing::TestWithParam<Case> {};

TEST_P(ReadyLine, AnnouncesThePortOrNothing) {
  const Case& c = GetParam();
  EXPECT_EQ(ready_port_from_stdout(c.text), c.port) << c.text;
}

// The port must be a plain integer from 0 to 65535. The values 65536 and 70000 give nothing rather
// than being cut to 16 bits, where they would turn into 0 and 4464. A line that fails does not end
// the search: in second_line_good the quoted port is passed over and the next line gives 8765. One
// space must follow the word directly; further spaces, tabs and a carriage return before the
// payload are accepted, but a no-break space is not.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadyLine,
    testing::Values(
        Case{"plain", kPrefix + R"({"port": 8765})", 8765},
        Case{"with_line_feed", kPrefix + R"({"port":8765})" + "\n", 8765},
        Case{"leading_space_trailing_crlf", "   " + kPrefix + R"({"port": 8765})" + "\r\n", 8765},
        Case{"unicode_white_space_around",
             "\xC2\xA0\xE3\x80\x80" + kPrefix + R"({"port": 8765})" + "\xE2\x80\xA8\n", 8765},
        Case{"lowest_port", kPrefix + R"({"port": 0})", 0},
        Case{"highest_port", kPrefix + R"({"port": 65535})", 65535},
        Case{"tab_after_word", kWord + "\t" + R"({"port": 8765})", std::nullopt},
        Case{"two_spaces_after_word", kWord + "  " + R"({"port": 8765})", 8765},
        Case{"lower_case_word", "mirevalden_backend_ready " + std::string(R"({"port": 8765})"),
             std::nullopt},
        Case{"text_before_word", "x" + kPrefix + R"({"port": 8765})", std::nullopt},
        Case{"quoted_port", kPrefix + R"({"port": "8765"})", std::nullopt},
        Case{"negative_port", kPrefix + R"({"port": -1})", std::nullopt},
        Case{"negative_zero", kPrefix + R"({"port": -0})", std::nullopt},
        Case{"fractional_port", kPrefix + R"({"port": 8765.5})", std::nullopt},
        Case{"integral_float_port", kPrefix + R"({"port": 8765.0})", std::nullopt},
        Case{"exponent_port", kPrefix + R"({"port": 8e3})", std::nullopt},
        Case{"port_70000", kPrefix + R"({"port": 70000})", std::nullopt},
        Case{"port_65536", kPrefix + R"({"port": 65536})", std::nullopt},
        Case{"null_port", kPrefix + R"({"port": null})", std::nullopt},
        Case{"missing_port", kPrefix + R"({"other": 8765})", std::nullopt},
        Case{"duplicate_port", kPrefix + R"({"port": 8765, "port": 8765})", std::nullopt},
        Case{"duplicate_port_differing", kPrefix + R"({"port": 1, "port": 2})", std::nullopt},
        Case{"extra_members", kPrefix + R"({"name": "x", "port": 8765, "extra": {"port": 1}})",
             8765},
        Case{"one_element_array", kPrefix + "[8765]", 8765},
        Case{"two_element_array", kPrefix + "[8765, 1]", std::nullopt},
        Case{"empty_array", kPrefix + "[]", std::nullopt},
        Case{"bare_number", kPrefix + "8765", std::nullopt},
        Case{"second_line_good",
             kPrefix + R"({"port": "1"})" + "\n" + kPrefix + R"({"port": 8765})" + "\n", 8765},
        Case{"first_good_line_wins",
             kPrefix + R"({"port": 1111})" + "\r\n" + kPrefix + R"({"port": 2222})", 1111},
        Case{"bare_word", kWord + "\n", std::nullopt},
        Case{"bare_word_and_space", kPrefix, std::nullopt},
        Case{"trailing_garbage", kPrefix + R"({"port": 8765} x)", std::nullopt},
        Case{"trailing_second_document", kPrefix + R"({"port": 8765}{})", std::nullopt},
        Case{"white_space_before_payload", kPrefix + " \t\r" + R"({"port": 8765})", 8765},
        Case{"no_break_space_before_payload", kPrefix + "\xC2\xA0" + R"({"port": 8765})",
             std::nullopt},
        Case{"not_json", kPrefix + "{port: 8765}", std::nullopt},
        Case{"other_output", "INFO: Uvicorn running\n", std::nullopt},
        Case{"empty", "", std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The output read from the pipe `read` bytes at a time, cut into chunks as the
// process events carry them, and the first port a chunk announces.
std::optional<std::uint16_t> port_of_output(const std::string& output, std::size_t read) {
  // The splitter and lines both live for the whole output, because a line can span several reads
  // and several chunks, and a later chunk has to be judged by what came before it.
  runtime::process::LineSplitter splitter;
  StdoutLines lines;
  std::optional<std::uint16_t> port;
  auto take = [&] {
    // One read may complete several chunks or none, so this drains the splitter until it has
    // nothing to give.
    while (auto chunk = splitter.take()) {
      // Once a port is found, later chunks are still taken but no longer examined, so the first
      // announcement stands.
      if (!port) port = ready_port_from_chunk(lines, *chunk, *chunk);
    }
  };
  // substr shortens the last piece to what is left. The step must not be zero, or the loop would
  // not advance.
  for (std::size_t at = 0; at < output.size(); at += read) {
    splitter.feed(std::string_view(output).substr(at, read));
    take();
  }
  // The end of the output releases what the splitter still holds, such as a last line without a
  // line feed. Without the second take() that line would be lost.
  splitter.finish();
  take();
  return port;
}

// Like Case, but the text is a whole output that goes through the splitter in pieces, and the port
// is the first one announced by a chunk.
struct Output {
  const char* name;
  std::string text;
  std::optional<std::uint16_t> port;
};

class ReadyChunks : public testing::TestWithParam<Output> {};

// A line that begins with the prefix, wherever the reads fall: the reads of one
// byte, of a page, on both sides of the chunk size, and all at once.
TEST_P(ReadyChunks, OnlyALineThatBeginsWithThePrefixAnnounces) {
  const Output& c = GetParam();
  const std::size_t chunk = runtime::process::max_chunk;
  // The expected port is the same for each read size, since how the pipe happens to deliver the
  // bytes must not change the result.
  for (const std::size_t read :
       {std::size_t{1}, std::size_t{4096}, chunk - 1, chunk, chunk + 1, c.text.size()}) {
    if (read == 1 && c.text.size() > chunk * 4) continue;  // the same cuts, only slower
    EXPECT_EQ(port_of_output(c.text, read), c.port) << c.name << " read=" << read;
  }
}

// 1048576 characters without a line feed. The parentheses matter: braces would select the
// constructor that takes a list of characters.
const std::string kMiB(std::size_t{1} << 20U, 'x');
const std::string kReady = kPrefix + R"({"port": 8765})";

// The prefix counts only at the start of a line, even where a chunk boundary falls just before or
// inside it. With max_chunk - 1 characters in front, the ready word begins at the last byte of the
// first chunk's length and must still be ignored. A line that starts well but runs on past a chunk
// and ends in "x" announces nothing, as its payload has trailing text. After a line feed, the long
// line before it no longer matters.
INSTANTIATE_TEST_SUITE_P(
    Output, ReadyChunks,
    testing::Values(Output{"after_a_mebibyte_on_its_line", kMiB + kReady + "\n", std::nullopt},
                    Output{"after_a_mebibyte_at_the_end", kMiB + kReady, std::nullopt},
                    Output{"after_one_chunk_less_a_byte",
                           std::string(runtime::process::max_chunk - 1, 'x') + kReady + "\n",
                           std::nullopt},
                    Output{"after_multibyte_text",
                           [] {
                             // Three bytes are added at a time, and 1048576 is no multiple of
                             // three, so the text ends at 1048578 bytes. Cuts by size can
                             // therefore fall inside a character, and the rest of the line must
                             // still not pass for a new one.
                             std::string text;
                             while (text.size() < (std::size_t{1} << 20U)) text += "\xE2\x82\xAC";
                             return text;
                           }() +
                               kReady + "\n",
                           std::nullopt},
                    Output{"followed_by_more_than_a_chunk",
                           kReady + std::string(runtime::process::max_chunk, ' ') + "x\n",
                           std::nullopt},
                    Output{"after_a_mebibyte_line", kMiB + "\n" + kReady + "\n", 8765},
                    Output{"after_a_mebibyte_line_at_the_end", kMiB + "\n" + kReady, 8765},
                    Output{"first_line", kReady + "\r\n", 8765},
                    Output{"after_short_lines", "starting\n\n" + kReady + "\n", 8765}),
    [](const testing::TestParamInfo<Output>& info) { return std::string(info.param.name); });

}  // namespace
