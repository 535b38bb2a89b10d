// Path operations for pages: the lexical rules on their own, then the same
// operations called by name the way a page's call reaches them.
#include "path_operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_policy.hpp"
#include "bridge.hpp"
#include "runtime/app.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = runtime::detail::path_ops;
using json = nlohmann::json;

// The input doubles as the failure message, so a broken rule names the path that broke it.
struct TextCase {
  std::string in;
  std::string out;
};

// A ".." cancels the segment before it, stays when a relative path has nothing left to cancel, and
// vanishes at the root. In "../a/.." the last ".." removes "a" and the first one remains, while
// "/.." is just "/". A trailing slash survives, as in "a/b/../" giving "a/", but a final "."
// leaves none behind. A path that cancels out completely becomes ".", not an empty string.
TEST(PathRules, Normalize) {
  // clang-format off
  const TextCase cases[] = {
      {"", "."},
      {".", "."},
      {"a/./b/../c", "a/c"},
      {"a/..", "."},
      {"../a/..", ".."},
      {"/..", "/"},
      {"//a///b", "/a/b"},
      {"a/b/", "a/b/"},
      {"a/b/../", "a/"},
      {"/a/b/..", "/a"},
      {"a/.", "a"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ops::normalize(c.in), c.out) << c.in;
}

// The parts are joined with slashes and the result is normalized, so "a/b" and "../c" pass through
// "a/b/../c" to "a/c". Empty parts add no separator. A later part with a leading slash does not
// start the path again: "/a/" and "/b" give "/a/b", where resolve would drop the first part.
TEST(PathRules, Join) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "."},
      {{"", ""}, "."},
      {{"a", "b", "c.txt"}, "a/b/c.txt"},
      {{"/a/", "/b"}, "/a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"a/b", "../c"}, "a/c"},
      {{"/", "a"}, "/a"},
  };
  // Printing the parts as JSON keeps empty strings and the borders between parts visible in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(ops::join(c.in), c.out) << json(c.in).dump();
}

// One trailing slash is ignored, so "/a/b/" has the parent "/a" and the name "b". The extension
// comes without its dot and is counted from the last one: "archive.tar.gz" gives "gz". A name that
// starts with its only dot, one that ends in a dot, and ".." have no extension.
TEST(PathRules, DirnameBasenameExtname) {
  struct Case {
    std::string in;
    std::string dir;
    std::string base;
    std::string ext;
  };
  const Case cases[] = {
      {"/a/b/report.csv", "/a/b", "report.csv", "csv"},
      {"/a/b/", "/a", "b", ""},
      {"report", ".", "report", ""},
      {"/report", "/", "report", ""},
      {"/", "/", "", ""},
      {"", ".", "", ""},
      {"a/.profile", "a", ".profile", ""},
      {"a/archive.tar.gz", "a", "archive.tar.gz", "gz"},
      {"a/trailing.", "a", "trailing.", ""},
      {"a/..", "a", "..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops::dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(ops::basename(c.in), c.base) << c.in;
    EXPECT_EQ(ops::extname(c.in), c.ext) << c.in;
  }
}

// The given ending is compared as plain text, not as an extension: ".csv" turns "report.csv" into
// "report", while "csv" leaves "report." with its dot. An ending that does not match changes
// nothing, and one that equals the whole name is kept.
TEST(PathRules, BasenameWithoutExtension) {
  struct Case {
    std::string in;
    std::string ext;
    std::string out;
  };
  const Case cases[] = {
      {"/a/report.csv", ".csv", "report"},
      {"/a/report.csv", "csv", "report."},
      {"/a/report.csv", ".txt", "report.csv"},
      {"/a/.csv", ".csv", ".csv"},  // nothing would be left
      {"/a/report.csv/", ".csv", "report"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::basename(c.in, c.ext), c.out) << c.in << " " << c.ext;
}

// Parts are applied from left to right onto the base, and an absolute part discards everything
// before it: "a", "/root", "b" gives "/root/b". Unlike normalize, resolve drops a trailing slash,
// so "a" and "b/" end in "/a/b".
TEST(PathRules, IsAbsoluteAndResolve) {
  EXPECT_TRUE(ops::is_absolute("/a"));
  EXPECT_FALSE(ops::is_absolute("a/b"));
  EXPECT_FALSE(ops::is_absolute(""));
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  // A fixed base keeps the expected paths independent of the directory the tests run in.
  const fs::path base = "/base/dir";
  const Case cases[] = {
      {{}, "/base/dir"},        {{"a", "b/"}, "/base/dir/a/b"},
      {{"../x"}, "/base/x"},    {{"a", "/root", "b"}, "/root/b"},
      {{"", "."}, "/base/dir"}, {{"/.."}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::resolve(c.in, base), c.out) << json(c.in).dump();
}

// A page's call, answered through a capture.
struct Answer {
  // A counter rather than a flag, so that a second answer to the same call is noticed.
  int count = 0;
  bool ok = false;
  std::optional<json> value;  // none until answered
};

// The value is the result when ok is true and the error text when it is false.
struct CallCase {
  std::string command;
  json args;
  bool ok;
  json value;
};

// A headless application whose log folder is known and whose resource folder is not.
class PathOperations : public testing::Test {
 protected:
  void SetUp() override {
    runtime::Paths paths;
    // The counter goes up before the result is made, so failed lookups are counted as well.
    paths.log_dir = [this]() -> runtime::Result<fs::path> {
      ++paths_read_;
      return fs::path("/logs/app");
    };
    paths.resource_dir = [this]() -> runtime::Result<fs::path> {
      ++paths_read_;
      return runtime::fail("the executable is not inside an application bundle: /x");
    };
    runtime::Context context;
    // Only call_from() passes through this policy; call() goes straight to the operation table.
    context.access = app_lib::access_policy();
    auto built = runtime::Builder().build_headless(std::move(context), std::move(paths));
    ASSERT_TRUE(built) << built.error().message;
    // The inner state is taken through the handle before the application is moved out of built on
    // the next line.
    app_ = built->handle().inner();
    owner_.emplace(std::move(*built));
  }

  // Straight to the operation, by its name.
  std::shared_ptr<const Answer> call(const std::string& command, json args) {
    // The responder holds its own reference to the answer, so an operation may respond at any time
    // without writing to freed memory.
    auto answer = std::make_shared<Answer>();
    runtime::Invoke invoke = page_call(command, std::move(args), "velmor://app", answer);
    const auto& table = runtime::detail::operations();
    auto it = table.find(command);
    // A fatal assertion cannot be used in a function that returns a value, so the check below
    // keeps the end iterator from being dereferenced. An unknown command then comes back with a
    // count of 0.
    EXPECT_NE(it, table.end()) << command;
    if (it != table.end()) it->second(app_, invoke);
    return answer;
  }

  // The whole road: the access check for the origin, then the operation.
  std::shared_ptr<const Answer> call_from(const std::string& origin, const std::string& command,
                                          json args) {
    auto answer = std::make_shared<Answer>();
    runtime::detail::handle_call(app_, page_call(command, std::move(args), origin, answer));
    return answer;
  }

  // The count is compared apart from the value, so a missing or repeated answer shows up as such.
  void expect_answers(const std::vector<CallCase>& cases) {
    for (const auto& c : cases) {
      auto a = call(c.command, c.args);
      EXPECT_EQ(a->count, 1) << c.command << " " << c.args.dump();
      EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.args.dump();
      EXPECT_EQ(a->value, c.value) << c.command << " " << c.args.dump();
    }
  }

  [[nodiscard]] int paths_read() const { return paths_read_; }

 private:
  static runtime::Invoke page_call(std::string command, json args, std::string origin,
                                   const std::shared_ptr<Answer>& answer) {
    runtime::Invoke invoke;
    invoke.command = std::move(command);
    invoke.args = std::move(args);
    invoke.window_label = "main";
    invoke.origin = std::move(origin);
    // The responder is built from invoke.command, so the command must already be in place here.
    invoke.respond = runtime::Responder(invoke.command, [answer](bool ok, json value) {
      ++answer->count;
      answer->ok = ok;
      answer->value = std::move(value);
    });
    return invoke;
  }

  // Declared before owner_ and therefore destroyed after it, so this reference keeps the inner
  // state alive while the application is torn down.
  std::shared_ptr<runtime::detail::AppInner> app_;
  std::optional<runtime::App> owner_;
  int paths_read_ = 0;
};

TEST_F(PathOperations, EachOperationByNameWithItsArguments) {
  // The JSON library reads a braced list of key and value pairs as an object and other lists as
  // arrays: {{"paths", {"a", "b"}}} becomes {"paths":["a","b"]}.
  const std::vector<CallCase> cases = {
      {"path.join", {{"paths", {"a", "b", "../c.txt"}}}, true, "a/c.txt"},
      {"path.normalize", {{"path", "/a/./b/.."}}, true, "/a"},
      {"path.dirname", {{"path", "/a/b.txt"}}, true, "/a"},
      {"path.extname", {{"path", "/a/b.txt"}}, true, "txt"},
      {"path.basename", {{"path", "/a/b.txt"}}, true, "b.txt"},
      {"path.basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"path.is_absolute", {{"path", "a"}}, true, false},
      {"path.resolve", {{"paths", {"/x", "y", "..", "z"}}}, true, "/x/z"},
      {"resources.close", {{"rid", 7}}, true, nullptr},
      // Names of the page API this platform cannot carry out.
      {"window.is_maximizable", json::object(), false, "not supported on this platform"},
      {"window.is_minimizable", json::object(), false, "not supported on this platform"},
      {"window.activity_name", json::object(), false, "not supported on this platform"},
      {"window.scene_identifier", json::object(), false, "not supported on this platform"},
  };
  expect_answers(cases);
}

TEST_F(PathOperations, ResolveStartsFromTheCurrentDirectory) {
  auto a = call("path.resolve", {{"paths", {"a", "b"}}});
  ASSERT_TRUE(a->ok) << a->value.value_or(json()).dump();
  EXPECT_EQ(a->value, (fs::current_path() / "a" / "b").string());
}

TEST_F(PathOperations, MissingOrMistypedArgumentsAreRefusedByName) {
  // An explicit null counts as a missing key, and an array with one wrong element is refused as a
  // whole. The optional "ext" and "path" arguments may be left out but not mistyped.
  struct Case {
    std::string command;
    json args;
    std::string key;
    std::string reason;
  };
  const std::string other_shape = "expected a value of another shape";
  const Case cases[] = {
      {"path.join", json::object(), "paths", "missing required key paths"},
      {"path.join", {{"paths", "a/b"}}, "paths", "invalid type: string, " + other_shape},
      {"path.join", {{"paths", {"a", 1}}}, "paths", "invalid type: array, " + other_shape},
      {"path.resolve", {{"paths", nullptr}}, "paths", "missing required key paths"},
      {"path.normalize", {{"paths", "a"}}, "path", "missing required key path"},
      {"path.dirname", {{"path", 3}}, "path", "invalid type: number, expected a string"},
      {"path.is_absolute", {{"path", true}}, "path", "invalid type: boolean, expected a string"},
      {"path.basename",
       {{"path", "a.txt"}, {"ext", 1}},
       "ext",
       "invalid type: number, expected a string"},
      {"resources.close", {{"rid", "1"}}, "rid", "invalid type: string, expected an integer"},
      {"path.resolve_directory", json::object(), "directory", "missing required key directory"},
      {"path.resolve_directory",
       {{"directory", "log"}, {"path", 7}},
       "path",
       "invalid type: number, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a->count, 1) << c.command << " " << c.args.dump();
    EXPECT_FALSE(a->ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a->value, runtime::invalid_args(c.key, c.command, c.reason)) << c.args.dump();
  }
  // The row with directory "log" and path 7 names a folder that could be found, so zero lookups
  // means that both arguments were checked first.
  EXPECT_EQ(paths_read(), 0) << "a refused call looked up a directory";
}

TEST_F(PathOperations, ResolveDirectoryJoinsOntoTheNamedFolder) {
  const std::vector<CallCase> cases = {
      {"path.resolve_directory", {{"directory", "log"}}, true, "/logs/app"},
      {"path.resolve_directory",
       {{"directory", "log"}, {"path", "old/../velmor.log"}},
       true,
       "/logs/app/velmor.log"},
      {"path.resolve_directory",
       {{"directory", "resource"}, {"path", "x"}},
       false,
       "the executable is not inside an application bundle: /x"},
      {"path.resolve_directory", {{"directory", "Log"}}, false, "unknown directory: Log"},
      {"path.resolve_directory", {{"directory", "appData"}}, false, "unknown directory: appData"},
  };
  expect_answers(cases);
  // Two rows for "log" and one for "resource" make three lookups; the two unknown names are
  // refused without any. Names are case-sensitive, so "Log" is unknown.
  EXPECT_EQ(paths_read(), 3);
}

// The loopback address passes while "localhost" on the same port is refused, so the two spellings
// are not interchangeable. A refusal is still exactly one answer.
TEST_F(PathOperations, OnlyAllowedCallersReachTheOperation) {
  struct Case {
    std::string origin;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"velmor://app", true, "a/b"},
      {"http://127.0.0.1:4321", true, "a/b"},
      {"http://localhost:4321", false, "Command path.join not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto a = call_from(c.origin, "path.join", {{"paths", {"a", "b"}}});
    EXPECT_EQ(a->count, 1) << c.origin;
    EXPECT_EQ(a->ok, c.ok) << c.origin;
    EXPECT_EQ(a->value, c.value) << c.origin;
  }
}

}  // namespace
