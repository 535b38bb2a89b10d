/*
 * Turns a request path into a file of an AssetSet, ready to be sent. Serving resolves the path to
 * an asset, unpacks its Brotli data to the recorded size and picks a content type from the asset's
 * extension or, failing that, its first bytes. Exact lookup and lookup with fallbacks share the
 * same path normalisation. Nothing is cached here, so each serve decompresses again.
 */
#include "runtime/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "runtime/log.hpp"

namespace runtime::assets {

namespace {

// Cuts the query or fragment and ensures a leading slash: "app.js?v=2" becomes "/app.js", and an
// empty path becomes "/". Percent escapes and dot segments are left as they are.
std::string normalise(std::string_view path) {
  std::string p(path.substr(0, path.find_first_of("?#")));
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

// A linear scan in which the first match wins. The result points at the set's own element, not at
// a copy.
const Asset* find_exact(const AssetSet& set, std::string_view path) {
  auto it = std::find_if(set.files.begin(), set.files.end(),
                         [&](const Asset& a) { return a.path == path; });
  return it == set.files.end() ? nullptr : &*it;
}

}  // namespace

const Asset* find(const AssetSet& set, std::string_view path) {
  return find_exact(set, normalise(path));
}

// Tries the exact path, then a page, then a directory index, then the root index: "/docs/" looks
// for "/docs/", "/docs.html", "/docs/index.html" and "/index.html". A missing "/logo.png"
// therefore yields the root index too, and null means that the set has none.
const Asset* resolve(const AssetSet& set, std::string_view path) {
  std::string p = normalise(path);
  if (const Asset* a = find_exact(set, p)) return a;
  std::string base = p;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (const Asset* a = find_exact(set, base + ".html")) {
    log::debug("runtime::assets", "Asset `" + p + "` not found; fallback to " + base + ".html");
    return a;
  }
  // For the root, base is still "/", so it is replaced by nothing to avoid looking up
  // "//index.html".
  if (const Asset* a = find_exact(set, (base == "/" ? "" : base) + "/index.html")) {
    log::debug("runtime::assets",
               "Asset `" + p + "` not found; fallback to " + base + "/index.html");
    return a;
  }
  log::debug("runtime::assets", "Asset `" + p + "` not found; fallback to index.html");
  return find_exact(set, "/index.html");
}

Result<std::vector<std::uint8_t>> decompress(const Asset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written. Longer output fails
  // in the decoder, and shorter output fails the comparison below.
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size) {
    return fail("failed to decompress asset " + std::string(asset.path));
  }
  return out;
}

std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> by_extension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole path.
  // Searching only the last segment for a dot keeps "/v1.2/readme" from getting an extension.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  if (auto dot = name.find_last_of('.'); dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // An extension that is not in the table falls through to the byte checks, just like a missing
    // one.
    for (const auto& [e, mime] : by_extension) {
      if (e == ext) return std::string(mime);
    }
  }
  // No telling extension: look at the first bytes.
  std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                        std::min<size_t>(bytes.size(), 512));
  auto skip = head.find_first_not_of(" \t\r\n");
  std::string_view text = skip == std::string_view::npos ? std::string_view{} : head.substr(skip);
  // Binary signatures must stand at offset zero, so they are tested on head; the markup and JSON
  // checks use text, which skips leading whitespace.
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (text.starts_with("<svg") ||
      (text.starts_with("<?xml") && head.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  if (text.starts_with("<!DOCTYPE html") || text.starts_with("<!doctype html") ||
      text.starts_with("<html"))
    return "text/html";
  // Only the first character is looked at; the body is not parsed.
  if (text.starts_with("{") || text.starts_with("[")) return "application/json";
  // Bytes from 0x80 up count as printable, so UTF-8 text passes; the unsigned cast matters where
  // char is signed. An empty body also passes and becomes text/plain.
  bool printable = std::all_of(head.begin(), head.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || u == '\t' || u == '\n' || u == '\r';
  });
  return printable ? "text/plain" : "application/octet-stream";
}

Result<Served> serve(const AssetSet& set, std::string_view path) {
  const Asset* asset = resolve(set, path);
  if (asset == nullptr) return fail("asset not found: " + std::string(path));
  auto body = decompress(*asset);
  if (!body) return body.error();
  // The path and type are those of the file found, not of the request: "/about" served from
  // "/about.html" is text/html. Braced initialisers run left to right, so content_type reads the
  // body before it is moved.
  Served s{std::string(asset->path), content_type(asset->path, *body), std::move(*body)};
  return s;
}

}  // namespace runtime::assets
