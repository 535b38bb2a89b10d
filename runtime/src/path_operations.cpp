/*
 * Works on path strings and registers the results as operations pages call by name. A handler
 * reads its arguments, rejects the call with the error text if one fails, and otherwise resolves
 * it with what a path_ops function returns. join and resolve both finish through normalize, so
 * their results are lexically cleaned, while dirname and basename only cut the text they get. Two
 * handlers need more than their arguments: path.resolve reads the process's current directory, and
 * path.resolve_directory takes a base folder from the application's paths or from the platform.
 */
#include "path_operations.hpp"

#include <array>
#include <functional>
#include <system_error>
#include <utility>

#include "bridge.hpp"
#include "platform.hpp"

namespace runtime::detail {

namespace path_ops {

namespace fs = std::filesystem;

namespace {

// Trailing separators name the same entry; a lone "/" stays.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Matched exactly, case included. Keep the array length equal to the number of rows: a spare
// element would hold an empty name paired with Home, the enumerator of value zero, so "" would be
// accepted as a directory.
constexpr std::array<std::pair<std::string_view, Directory>, 10> directory_names{{
    {"home", Directory::Home},
    {"data", Directory::Data},
    {"cache", Directory::Cache},
    {"config", Directory::Config},
    {"log", Directory::Log},
    {"resource", Directory::Resource},
    {"temp", Directory::Temp},
    {"download", Directory::Download},
    {"document", Directory::Document},
    {"desktop", Directory::Desktop},
}};

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  // "a/b/.." comes out as "a/" and loses its slash below, while "a/b/../" keeps it. A leading ".."
  // of a relative path stays, but one above the root vanishes: "/../a" is "/a".
  std::string out = fs::path(path).lexically_normal().string();
  if (out.empty()) return ".";
  // A removed "." or ".." leaves a separator behind; only the caller's own stays.
  if (out.size() > 1 && out.ends_with('/') && !path.ends_with('/')) out.pop_back();
  return out;
}

std::string join(const std::vector<std::string>& segments) {
  std::string joined;
  for (const std::string& segment : segments) {
    // Otherwise {"a", ""} would give "a/", whose final slash normalize keeps.
    // path.resolve_directory relies on this when the call has no path.
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  // {"/a", "/b"} arrives as "/a//b" and leaves as "/a/b"; no segments, or only empty ones, give
  // ".".
  return normalize(joined);
}

// The slashes go first because parent_path of "a/b/" is "a/b", not "a". A bare name gives "." and
// "/" gives itself.
std::string dirname(std::string_view path) {
  std::string parent = fs::path(without_trailing_slashes(path)).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  std::string_view trimmed = without_trailing_slashes(path);
  if (trimmed == "/") return "";
  std::string name = fs::path(trimmed).filename().string();
  // The suffix is compared as plain text: "a.txt" loses ".txt" to become "a", but with "txt" it
  // becomes "a.". A name equal to ext is kept whole, so the result is not emptied.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.resize(name.size() - ext->size());
  }
  return name;
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  auto dot = name.rfind('.');
  // The last dot decides, so "a.tar.gz" gives "gz". A dot in first place marks a hidden name, not
  // an extension: ".profile" gives "".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

std::string resolve(const std::vector<std::string>& segments, const fs::path& base) {
  fs::path out = base;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;
    // From "/w", the segments "a", "/b", "../c" build "/w/a", then "/b", then "/b/../c", which
    // normalises to "/c".
    out = is_absolute(segment) ? fs::path(segment) : out / segment;
  }
  // Unlike join, this drops a trailing slash the caller wrote. The view points into normalize's
  // temporary, which lives just long enough to be copied into the returned string.
  return std::string(without_trailing_slashes(normalize(out.string())));
}

std::optional<Directory> directory_named(std::string_view name) {
  for (const auto& [text, directory] : directory_names) {
    if (text == name) return directory;
  }
  return std::nullopt;
}

Result<fs::path> directory_path(const Paths& paths, Directory directory) {
  auto from = [](const std::function<Result<fs::path>()>& get,
                 const char* what) -> Result<fs::path> {
    // An unset function would throw when called; here it becomes an error the handler can reject
    // with.
    if (!get) return fail(std::string("the ") + what + " directory is not known");
    return get();
  };
  switch (directory) {
    case Directory::Log:
      return from(paths.log_dir, "log");
    case Directory::Resource:
      return from(paths.resource_dir, "resource");
    // A Directory added later also lands here, without a compiler warning, unless it gets its own
    // case.
    default:
      return user_directory(directory);
  }
}

}  // namespace path_ops

namespace {

// An operation on the one "path" argument.
template <class F>
Operation on_path(F fn) {
  // fn is captured by value because the operation outlives this call in the table.
  return [fn](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    auto path = invoke.arg<std::string>("path");
    if (!path) return invoke.reject(path.error().message);
    invoke.resolve(fn(*path));
  };
}

}  // namespace

void add_path_operations(OperationTable& t) {
  t["path.normalize"] = on_path([](const std::string& p) { return path_ops::normalize(p); });
  t["path.dirname"] = on_path([](const std::string& p) { return path_ops::dirname(p); });
  t["path.extname"] = on_path([](const std::string& p) { return path_ops::extname(p); });
  t["path.is_absolute"] = on_path([](const std::string& p) { return path_ops::is_absolute(p); });
  t["path.basename"] = [](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    auto path = invoke.arg<std::string>("path");
    if (!path) return invoke.reject(path.error().message);
    auto ext = invoke.optional_arg<std::string>("ext");
    if (!ext) return invoke.reject(ext.error().message);
    // An absent ext is an empty optional here, not an error. basename gets a view into ext, which
    // lives until the handler returns.
    invoke.resolve(path_ops::basename(*path, *ext));
  };
  t["path.join"] = [](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    auto paths = invoke.arg<std::vector<std::string>>("paths");
    if (!paths) return invoke.reject(paths.error().message);
    invoke.resolve(path_ops::join(*paths));
  };
  t["path.resolve"] = [](const std::shared_ptr<AppInner>& /*app*/, Invoke& invoke) {
    auto paths = invoke.arg<std::vector<std::string>>("paths");
    if (!paths) return invoke.reject(paths.error().message);
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted directory, without throwing.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return invoke.reject("failed to read the current directory: " + ec.message());
    invoke.resolve(path_ops::resolve(*paths, cwd));
  };
  t["path.resolve_directory"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto name = invoke.arg<std::string>("directory");
    if (!name) return invoke.reject(name.error().message);
    auto path = invoke.optional_arg<std::string>("path");
    if (!path) return invoke.reject(path.error().message);
    auto directory = path_ops::directory_named(*name);
    if (!directory) return invoke.reject("unknown directory: " + *name);
    auto base = path_ops::directory_path(app->paths, *directory);
    if (!base) return invoke.reject(base.error().message);
    // With join an absolute path does not replace the base: "/x" under "/home/u" gives
    // "/home/u/x".
    invoke.resolve(path_ops::join({base->string(), path->value_or("")}));
  };
}

}  // namespace runtime::detail
