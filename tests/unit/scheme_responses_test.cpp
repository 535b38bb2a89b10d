// What the custom schemes answer, before any engine sees it: the asset scheme's
// files with their headers, the bridge's JSON answers, and the shell's script
// with the program's names filled in.
#include "scheme_responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge_script.hpp"
#include "embedded.hpp"
#include "frame_script.hpp"
#include "names.hpp"

namespace {

using runtime::detail::SchemeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls the builders of scheme answers directly and compares their results. Asset cases use a
// context with the embedded assets and a policy chosen by the test; bridge answers are built from
// an origin, a status and a JSON body; the script is generated from altered names and searched as
// text. Headers are compared as whole ordered lists, so an extra, missing or reordered one fails.
runtime::Context context_with_csp(std::string csp) {
  runtime::Context context;
  context.names = app_lib::runtime_names();
  context.assets = velmor_embedded_assets();
  context.csp = std::move(csp);
  return context;
}

// The body is a variant, and the generic visitor copies whichever alternative it holds, byte by
// byte, so zero bytes do not cut the text short.
std::string body_text(const SchemeResponse& response) {
  return std::visit([](const auto& bytes) { return std::string(bytes.begin(), bytes.end()); },
                    response.body);
}

TEST(AssetResponse, HtmlCarriesThePolicyAndNothingIsCached) {
  const auto context = context_with_csp("default-src 'self'");
  auto page = runtime::detail::asset_response(context, "app", "/index.html");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  // rfind from position 0 matches only at the start, so parameters such as a charset may follow
  // the type.
  EXPECT_EQ(page->content_type.rfind("text/html", 0), 0U) << page->content_type;
  EXPECT_EQ(page->headers, (Headers{{"Content-Security-Policy", "default-src 'self'"},
                                    {"Cache-Control", "no-cache"}}));
  EXPECT_NE(body_text(*page).find("<title>Velmor Desktop</title>"), std::string::npos);

  auto image = runtime::detail::asset_response(context, "app", "/velmor.png");
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->content_type, "image/png");
  // The context still has a policy here, so its absence from the list shows that the content type
  // decides.
  EXPECT_EQ(image->headers, (Headers{{"Cache-Control", "no-cache"}}));

  // Without a policy, HTML goes without the header.
  auto bare = runtime::detail::asset_response(context_with_csp(""), "app", "/index.html");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->headers, (Headers{{"Cache-Control", "no-cache"}}));
}

TEST(AssetResponse, OnlyTheAppHostIsServed) {
  const auto context = context_with_csp("");
  // The path is one that is served under "app", so the host alone causes the refusal. The match is
  // exact: "App" differs only in case, and "app2" merely begins with the right name.
  for (const char* host : {"", "App", "app2", "localhost", "evil"}) {
    auto response = runtime::detail::asset_response(context, host, "/index.html");
    ASSERT_FALSE(response.has_value()) << host;
    EXPECT_EQ(response.error().message, "unknown host");
  }
}

TEST(BridgeResponse, OnlyTheCallersOriginMayReadIt) {
  const auto answer = runtime::detail::bridge_response("http://127.0.0.1:8765", 400, R"("no")");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.content_type, "application/json");
  // The header names the one calling origin rather than a wildcard, so a browser keeps the answer
  // from pages of other origins.
  EXPECT_EQ(answer.headers, (Headers{{"Cache-Control", "no-store"},
                                     {"Access-Control-Allow-Origin", "http://127.0.0.1:8765"}}));
  // The body passes through unchanged: the JSON text keeps its quotes, four characters in all.
  EXPECT_EQ(body_text(answer), R"("no")");
  // No origin reported: nobody is named.
  EXPECT_EQ(runtime::detail::bridge_response("", 200, "null").headers,
            (Headers{{"Cache-Control", "no-store"}}));
}

TEST(BridgeScript, CarriesTheProgramsNamesAndTheWindowLabel) {
  runtime::Names names = app_lib::runtime_names();
  names.shell_object = "__TEST_SHELL__";
  names.bridge_scheme = "test-ipc";
  names.link_header = "X-Test-Link";
  names.frame_header = "X-Test-Frame";
  names.channel_key = "__testChannel";
  const std::string script = runtime::detail::bridge_script(names, "win\"dow");
  for (const char* expected :
       {"window, [\"__TEST_SHELL__\"]", "defineProperty(window, \"__TEST_SHELL__\"",
        "const endpoint = \"test-ipc://localhost/\";", "const linkHeader = \"X-Test-Link\";",
        "const channelKey = \"__testChannel\";", "const frameHeader = \"X-Test-Frame\";",
        "const nonceEvent = \"__TEST_SHELL__:frame\";", "windowLabel: \"win\\\"dow\""}) {
    EXPECT_NE(script.find(expected), std::string::npos) << expected;
  }
  // No marker is left, and no name of the program's own.
  EXPECT_EQ(script.find('@'), std::string::npos);
  EXPECT_EQ(script.find("velmor"), std::string::npos);
  EXPECT_EQ(script.find("VELMOR"), std::string::npos);
}

TEST(FrameScript, CarriesTheKeyTheNamesAndTheOriginsThatMayFrameTheEmbeddedPage) {
  runtime::Names names = app_lib::runtime_names();
  names.shell_object = "__TEST_SHELL__";
  names.bridge_scheme = "test-ipc";
  names.frame_header = "X-Test-Frame";
  runtime::AccessPolicy policy;
  policy.local_origin = "test://app";
  policy.remote_pattern = "http://127.0.0.1:*";
  const std::string script = runtime::detail::frame_script(names, policy, "k\"ey");
  for (const char* expected :
       {"report.setRequestHeader(\"X-Test-Frame\", \"k\\\"ey\")",
        "report.open('POST', \"test-ipc://localhost/\" + '.link/frame')",
        "new CustomEvent(\"__TEST_SHELL__:frame\"", "addEventListener(\"__TEST_SHELL__:frame?\"",
        "const local = \"test://app\";", R"(["^http://127\\.0\\.0\\.1(:[0-9]+)?"])"}) {
    EXPECT_NE(script.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(script.find('@'), std::string::npos);
  EXPECT_EQ(script.find("elmor"), std::string::npos);
}

}  // namespace
