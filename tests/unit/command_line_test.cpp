/*
 * Checks what the program replies to its command-line arguments without starting it. The function
 * under test returns either nothing, which means that the program should start, or a reply holding
 * an exit status and the texts for standard output and standard error.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using app_lib::command_line::answer;

TEST(CommandLine, NoArgumentsStartTheProgram) {
  EXPECT_FALSE(answer({}).has_value());
}

// Success has status 0 and writes only to out; a usage error has status 2 and writes only to err.
// An option is valid only on its own, so "--help --version" complains about the second.
TEST(CommandLine, EachArgumentListHasItsAnswer) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string_view out_starts;
    std::string_view err_starts;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: velmor-desktop [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: velmor-desktop [--help | --version]\n", ""},
      {{"--version"}, 0, "Velmor Desktop ", ""},
      {{"-V"}, 0, "Velmor Desktop ", ""},
      {{"--verbose"}, 2, "", "velmor-desktop: unknown option '--verbose'\nUsage: "},
      {{"-"}, 2, "", "velmor-desktop: unknown option '-'\n"},
      {{"--help", "--version"}, 2, "", "velmor-desktop: unknown option '--version'\n"},
      {{"--version", "extra"}, 2, "", "velmor-desktop: unexpected argument 'extra'\n"},
      {{"file.txt"}, 2, "", "velmor-desktop: unexpected argument 'file.txt'\n"},
      {{"--HELP"}, 2, "", "velmor-desktop: unknown option '--HELP'\n"},
  };
  for (const Case& c : cases) {
    const auto reply = answer(c.args);
    ASSERT_TRUE(reply.has_value()) << c.args.front();
    EXPECT_EQ(reply->status, c.status) << c.args.front();
    EXPECT_TRUE(reply->out.starts_with(c.out_starts)) << reply->out;
    EXPECT_TRUE(reply->err.starts_with(c.err_starts)) << reply->err;
    // Any text starts with the empty string, so the prefix checks above pass for an unused stream
    // whatever it holds. Comparing emptiness is what catches stray output there.
    EXPECT_EQ(reply->out.empty(), c.out_starts.empty()) << c.args.front();
    EXPECT_EQ(reply->err.empty(), c.err_starts.empty()) << c.args.front();
  }
}

TEST(CommandLine, VersionNamesTheLibrariesOnItsSecondLine) {
  const auto reply = answer(std::vector<std::string_view>{"--version"});
  ASSERT_TRUE(reply.has_value());
  const std::size_t feed = reply->out.find('\n');
  ASSERT_NE(feed, std::string::npos);
  const std::string second = reply->out.substr(feed + 1);
  EXPECT_TRUE(second.starts_with("GTK 3.")) << second;
  EXPECT_NE(second.find(", WebKitGTK 2."), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\n"));
}

}  // namespace
