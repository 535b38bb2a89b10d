#pragma once
// The embedded asset set: files compressed into the executable, served by path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::assets {

struct Asset {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> brotli;  // compressed bytes; shared by identical files
  std::size_t size = 0;                  // decompressed size
};

struct AssetSet {
  std::span<const Asset> files;
};

struct Served {
  std::string path;  // the asset actually answered, after fallback
  std::string mime;
  std::vector<std::uint8_t> body;
  [[nodiscard]] bool is_html() const { return mime.starts_with("text/html"); }
};

// Exact lookup; the path is normalised to start with "/".
const Asset* find(const AssetSet& set, std::string_view path);

// Lookup with the fallbacks: path, path + ".html", path + "/index.html", else "index.html".
const Asset* resolve(const AssetSet& set, std::string_view path);

Result<std::vector<std::uint8_t>> decompress(const Asset& asset);

// Content type from the extension, else sniffed from the bytes.
std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes);

// resolve + decompress + content type.
Result<Served> serve(const AssetSet& set, std::string_view path);

}  // namespace runtime::assets
