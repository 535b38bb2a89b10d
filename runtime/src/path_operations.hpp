#pragma once
// Path operations for pages: lexical work on POSIX path strings, and the named
// folders of the user and of the application.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

struct AppInner;

namespace path_ops {

// Nothing here looks at the file system: "." and ".." are resolved by name.
std::string normalize(std::string_view path);
// The segments joined by "/", then normalised; an absolute later segment is
// appended like any other.
std::string join(const std::vector<std::string>& segments);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
// The extension without its dot; "" when the name has none.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
// From base, each segment in turn; an absolute segment starts over.
std::string resolve(const std::vector<std::string>& segments, const std::filesystem::path& base);

enum class Directory : std::uint8_t {
  Home,
  Data,
  Cache,
  Config,
  Log,
  Resource,
  Temp,
  Download,
  Document,
  Desktop,
};

std::optional<Directory> directory_named(std::string_view name);
// The application's own folders come from its paths, the user's from the
// platform (user_directory, platform.hpp).
Result<std::filesystem::path> directory_path(const Paths& paths, Directory directory);

}  // namespace path_ops

}  // namespace runtime::detail
