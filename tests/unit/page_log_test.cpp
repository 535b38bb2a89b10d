/*
 * Checks how a message posted by a page becomes a log record. page_log_record takes the posted
 * JSON, the address it came from, the configured names and the console switch, and gives a record
 * of level, target and message, or nothing. One table runs through accepted and refused messages,
 * and another test covers the length cut. The last one searches the generated console script for
 * the handler name taken from the same names.
 */
#include "page_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using runtime::detail::page_log_record;
using runtime::log::Level;

runtime::Names names() {
  runtime::Names n;
  n.asset_scheme = "velmor";
  n.page_log = "velmorLog";
  return n;
}

constexpr const char* kEmbedded = "velmor://app/index.html";
constexpr const char* kConsole = "http://127.0.0.1:8765/console";

TEST(PageLog, OnlyTheEmbeddedPageWritesItsOwnLinesAndConsoleLinesOnlyWhereAskedFor) {
  struct Case {
    std::string posted;
    std::string uri;
    bool console_to_log;
    std::optional<Level> level;
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"page","level":"warn","text":"[gate] probe failed"})", kEmbedded, false,
       Level::Warn, "webview::page", "[gate] probe failed"},
      {R"({"kind":"page","level":"info","text":"x"})", kEmbedded, false, Level::Info,
       "webview::page", "x"},
      {R"({"kind":"page","level":"error","text":"x"})", kEmbedded, false, Level::Error,
       "webview::page", "x"},
      // Not a level a page may write at.
      {R"({"kind":"page","level":"debug","text":"x"})", kEmbedded, false, std::nullopt, "", ""},
      // Another page, even one the bridge allows, cannot write in the embedded page's name.
      {R"({"kind":"page","level":"warn","text":"x"})", kConsole, true, std::nullopt, "", ""},
      {R"({"kind":"page","level":"warn","text":"x"})", "velmor://apps/index.html", true,
       std::nullopt, "", ""},
      {R"({"kind":"console","level":"log","text":"hello"})", kConsole, true, Level::Debug,
       "webview::console", "[log] http://127.0.0.1:8765/console: hello"},
      {R"({"kind":"console","level":"log","text":"hello"})", kEmbedded, false, std::nullopt, "",
       ""},
      // A line break cannot start a record of its own; a level is one of the console's.
      {"{\"kind\":\"page\",\"level\":\"warn\",\"text\":\"a\\n[2027-01-01][00:00:00][app_lib][ERROR]"
       " "
       "forged\\r\"}",
       kEmbedded, false, Level::Warn, "webview::page",
       "a\\n[2027-01-01][00:00:00][app_lib][ERROR] forged\\r"},
      {R"({"kind":"console","level":"log] x\n[y","text":"hello"})", kConsole, true, std::nullopt,
       "", ""},
      // Misshapen.
      {R"(not json)", kEmbedded, true, std::nullopt, "", ""},
      {R"(["page","warn","x"])", kEmbedded, true, std::nullopt, "", ""},
      {R"({"kind":"page","level":"warn","text":7})", kEmbedded, true, std::nullopt, "", ""},
      {R"({"kind":"other","level":"warn","text":"x"})", kEmbedded, true, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto record = page_log_record(c.posted, c.uri, names(), c.console_to_log);
    // Asserted before anything is dereferenced: past this line record and c.level are either both
    // set or both empty, so the skip below also covers *c.level. The first mismatch ends the whole
    // test.
    ASSERT_EQ(record.has_value(), c.level.has_value()) << c.posted << " " << c.uri;
    if (!record) continue;
    EXPECT_EQ(record->level, *c.level) << c.posted;
    EXPECT_EQ(record->target, c.target) << c.posted;
    EXPECT_EQ(record->message, c.message) << c.posted;
  }
}

TEST(PageLog, LongTextIsCutAtACharacter) {
  const std::string text(3000, 'x');
  // The raw string stops just inside the quotes of the text value; the 3000 characters and the
  // closing quote and brace complete the JSON.
  const auto record = page_log_record(R"({"kind":"page","level":"info","text":")" + text + "\"}",
                                      kEmbedded, names(), false);
  ASSERT_TRUE(record.has_value());
  // The ellipsis comes on top of the 2000 characters kept and is not counted among them.
  EXPECT_EQ(record->message, std::string(2000, 'x') + "…");
}

TEST(PageLog, TheConsoleScriptPostsToTheNamedHandler) {
  const std::string script = runtime::detail::console_forward_script(names());
  EXPECT_NE(script.find(R"(handlers["velmorLog"])"), std::string::npos);
  EXPECT_NE(script.find("kind: 'console'"), std::string::npos);
}

}  // namespace
