// The embedded asset set as the program ships it: lookup, fallback, content
// types and the compressed copies.
#include "runtime/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "embedded.hpp"

namespace {

namespace assets = runtime::assets;
namespace fs = std::filesystem;

std::string body_of(std::string_view path) {
  auto served = assets::serve(velmor_embedded_assets(), path);
  EXPECT_TRUE(served.has_value()) << path;
  if (!served) return {};
  return {served->body.begin(), served->body.end()};
}

TEST(EmbeddedAssets, LookupAndFallback) {
  const auto set = velmor_embedded_assets();
  struct Case {
    std::string_view request;
    std::string_view answered;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/velmor.png", "/velmor.png"},
      {"/settings/agents", "/index.html"},  // a client-side route
      {"/console?x=1", "/index.html"},
      {"/online.svg#top", "/online.svg"},
      {"/index", "/index.html"},  // path + ".html"
  };
  for (const auto& c : cases) {
    const auto* asset = assets::resolve(set, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.answered) << c.request;
  }
  EXPECT_EQ(assets::find(set, "/settings/agents"), nullptr);
}

TEST(EmbeddedAssets, HtmlAndIndexHtmlForms) {
  // A small set of our own shows the ".html" and "/index.html" steps in order.
  const std::string page = "<!doctype html><p>a</p>";
  const auto* data = reinterpret_cast<const std::uint8_t*>(page.data());
  // Uncompressed bytes are not valid brotli, so only lookups are checked here.
  const assets::Asset files[] = {
      {"/index.html", {data, page.size()}, page.size()},
      {"/docs.html", {data, page.size()}, page.size()},
      {"/guide/index.html", {data, page.size()}, page.size()},
      {"/docs/index.html", {data, page.size()}, page.size()},
  };
  assets::AssetSet set{files};
  EXPECT_EQ(assets::resolve(set, "/docs")->path, "/docs.html");  // .html before /index.html
  EXPECT_EQ(assets::resolve(set, "/guide")->path, "/guide/index.html");
  EXPECT_EQ(assets::resolve(set, "/guide/")->path, "/guide/index.html");
  EXPECT_EQ(assets::resolve(set, "/nothing/here")->path, "/index.html");
}

TEST(EmbeddedAssets, BothLogoPathsShareOneStoredCopy) {
  const auto set = velmor_embedded_assets();
  const auto* light = assets::find(set, "/logo-light.svg");
  const auto* dark = assets::find(set, "/logo-dark.svg");
  ASSERT_NE(light, nullptr);
  ASSERT_NE(dark, nullptr);
  EXPECT_EQ(light->brotli.data(), dark->brotli.data());
  EXPECT_EQ(body_of("/logo-light.svg"), body_of("/logo-dark.svg"));
}

TEST(EmbeddedAssets, EveryFileRoundTripsThroughBrotli) {
  const fs::path dist = VELMOR_WEB_DIST_DIR;
  const auto set = velmor_embedded_assets();
  ASSERT_GE(set.files.size(), 8U);
  for (const auto& asset : set.files) {
    auto body = assets::decompress(asset);
    ASSERT_TRUE(body.has_value()) << asset.path;
    EXPECT_EQ(body->size(), asset.size) << asset.path;
    EXPECT_LT(asset.brotli.size(), asset.size + 16) << asset.path;
  }
  // The stored copies decode to what the web build produced.
  for (const auto& name : {"/index.html", "/velmor.png", "/online.svg"}) {
    std::ifstream in(dist.string() + name, std::ios::binary);
    ASSERT_TRUE(in) << dist.string() + name;
    std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(body_of(name), expected) << name;
  }
}

TEST(EmbeddedAssets, EntryDocumentNamesOneScriptAndOneStyleSheet) {
  const std::string html = body_of("/index.html");
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Velmor Desktop</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1U);
  EXPECT_EQ(count("rel=\"stylesheet\""), 1U);
  EXPECT_EQ(count("src=\"/assets/"), 1U);
  EXPECT_EQ(count("href=\"/assets/"), 1U);
  EXPECT_EQ(count("crossorigin"), 2U);
}

TEST(ContentType, ByExtensionThenByContent) {
  struct Case {
    std::string_view path;
    std::string_view bytes;
    std::string_view mime;
  };
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/index-1.js", "", "text/javascript"},
      {"/assets/index-1.css", "", "text/css"},
      {"/online.svg", "", "image/svg+xml"},
      {"/velmor.PNG", "", "image/png"},
      {"/font.woff2", "", "font/woff2"},
      {"/blob", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/drawing", "  <svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/page", "<!doctype html><p>", "text/html"},
      {"/notes", "plain words\n", "text/plain"},
      {"/data", std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                        c.bytes.size());
    EXPECT_EQ(assets::content_type(c.path, bytes), c.mime) << c.path;
  }
}

}  // namespace
