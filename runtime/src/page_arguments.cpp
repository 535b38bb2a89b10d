/*
 * Turns the JSON arguments of a page's call into checked C++ values, or into an error that names
 * the argument and the command. The readers look up their key, test its type and contents, and
 * return a Result; they change nothing and answer no call, so the caller must pass a failure on as
 * its rejection. optional_text_arg builds on text_arg and differs from it only when the key is
 * absent or null.
 */
#include "page_arguments.hpp"

#include "menu_model.hpp"
#include "platform.hpp"

namespace runtime::detail {

namespace {

std::string type_error(const nlohmann::json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}

}  // namespace

Result<std::string> bytes_arg(const Invoke& invoke, std::string_view key) {
  // Arguments that are not an object count as a missing key: the iterator is then end() itself, so
  // the one test below covers both.
  auto it = invoke.args.is_object() ? invoke.args.find(key) : invoke.args.end();
  if (it == invoke.args.end() || it->is_null()) {
    return fail(invalid_args(key, invoke.command, "missing required key " + std::string(key)));
  }
  if (!it->is_array())
    return fail(invalid_args(key, invoke.command, type_error(*it, "an array of bytes")));
  std::string bytes;
  bytes.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& v = (*it)[i];
    // A 1.0 is refused as it is no integer, and [7, 300] fails with "invalid value at 1: 300,
    // expected a byte from 0 to 255".
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
      return fail(invalid_args(key, invoke.command,
                               "invalid value at " + std::to_string(i) + ": " + v.dump() +
                                   ", expected a byte from 0 to 255"));
    }
    bytes.push_back(static_cast<char>(v.get<std::int64_t>()));
  }
  return bytes;
}

Result<std::string> text_arg(const Invoke& invoke, std::string_view key) {
  auto text = invoke.arg<std::string>(key);
  if (!text) return text.error();
  if (auto shown = check_menu_text(*text); !shown) {
    return fail(invalid_args(key, invoke.command, shown.error().message));
  }
  return text;
}

Result<std::optional<std::string>> optional_text_arg(const Invoke& invoke, std::string_view key) {
  auto it = invoke.args.is_object() ? invoke.args.find(key) : invoke.args.end();
  if (it == invoke.args.end() || it->is_null()) return std::optional<std::string>{};
  auto text = text_arg(invoke, key);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::pair<double, double>>> point_arg(const Invoke& invoke,
                                                           std::string_view key) {
  auto it = invoke.args.is_object() ? invoke.args.find(key) : invoke.args.end();
  if (it == invoke.args.end() || it->is_null()) return std::optional<std::pair<double, double>>{};
  // Gives a pointer into invoke.args, or null for a missing or non-number coordinate, so {x: 1}
  // and {x: 1, y: "2"} fail alike below.
  const auto coordinate = [&](const char* name) -> const nlohmann::json* {
    if (!it->is_object()) return nullptr;
    auto c = it->find(name);
    return c != it->end() && c->is_number() ? &*c : nullptr;
  };
  const auto* x = coordinate("x");
  const auto* y = coordinate("y");
  if (x == nullptr || y == nullptr) {
    return fail(invalid_args(key, invoke.command, "expected a point { x, y } of numbers"));
  }
  return std::optional<std::pair<double, double>>(std::pair{x->get<double>(), y->get<double>()});
}

std::string menu_kind_error(const MenuNode& node, std::string_view wanted) {
  const std::string_view kind = menu::kind_name(node.kind);
  // Picks the article, as in "menu 7 is an item, not a menu".
  const bool vowel = kind == "item" || kind == "icon";
  return "menu " + std::to_string(node.rid) + " is " + (vowel ? "an " : "a ") + std::string(kind) +
         ", not " + std::string(wanted);
}

std::string not_supported(std::string_view command) {
  return std::string(command) + " is not supported on this platform";
}

}  // namespace runtime::detail
