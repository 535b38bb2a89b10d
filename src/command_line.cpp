#include "command_line.hpp"

#include <fmt/format.h>

#include <vector>

#include "names.hpp"
#include "runtime/platform_info.hpp"

namespace app_lib::command_line {
namespace {

constexpr std::string_view kUsage =
    "Usage: velmor-desktop [--help | --version]\n"
    "\n"
    "Without options, starts Velmor Desktop, or shows the window of the one that runs.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and the GTK and WebKitGTK versions, and exit\n";

}  // namespace

std::optional<Answer> answer(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    return Answer{.status = 0, .out = std::string(kUsage), .err = {}};
  }
  if (args.size() == 1 && (first == "--version" || first == "-V")) {
    return Answer{
        .status = 0,
        .out = fmt::format("{} {}\n{}\n", product_name, version(), runtime::library_versions()),
        .err = {}};
  }
  // The first argument that is none of the above, or one too many.
  std::string_view wrong = first;
  if (first == "--help" || first == "-h" || first == "--version" || first == "-V") wrong = args[1];
  const bool is_option = wrong.starts_with('-');
  return Answer{
      .status = 2,
      .out = {},
      .err = fmt::format("velmor-desktop: {} '{}'\n{}",
                         is_option ? "unknown option" : "unexpected argument", wrong, kUsage)};
}

std::optional<int> answer_main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);  // NOLINT(*-pointer-arithmetic)
  const std::optional<Answer> reply = answer(args);
  if (!reply) return std::nullopt;
  std::fputs(reply->out.c_str(), stdout);
  std::fputs(reply->err.c_str(), stderr);
  std::fflush(stdout);
  return reply->status;
}

}  // namespace app_lib::command_line
