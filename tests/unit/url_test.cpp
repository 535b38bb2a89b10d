// The WHATWG URL parser: the standard's own examples, the failures by their
// texts, and agreement with Node.js's URL over a generated table.
#include "runtime/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using runtime::url::Host;
using runtime::url::IpAddress;
using runtime::url::parse;
using runtime::url::parse_ip_address;
using runtime::url::serialize;
using runtime::url::serialize_host;

std::string href_or_error(const std::string& input) {
  auto url = parse(input);
  return url ? serialize(*url) : "error: " + url.error().message;
}

TEST(Url, TheStandardsExamples) {
  struct Case {
    const char* input;
    const char* expected;  // the serialisation, or the error
  };
  const Case cases[] = {
      {"https:example.org", "https://example.org/"},
      {"https://////example.com///", "https://example.com///"},
      {"https://example.com/././foo", "https://example.com/foo"},
      {"hello:world", "hello:world"},
      {"file:///C|/demo", "file:///C:/demo"},
      {"file://loc%61lhost/", "file:///"},
      {"https://user:password@example.org/", "https://user:password@example.org/"},
      {"https://example.org/foo bar", "https://example.org/foo%20bar"},
      {"https://EXAMPLE.com/../x", "https://example.com/x"},
      {"https://ex ample.org/", "error: invalid domain character"},
      {"example", "error: relative URL without a base"},
      {"https://example.com:demo", "error: invalid port number"},
      {"http://[www.example.com]/", "error: invalid IPv6 address"},
      {"https://example.org//", "https://example.org//"},
      {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
      {"https://example/%?%#%", "https://example/%?%#%"},
      {"https://example/%25?%25#%25", "https://example/%25?%25#%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input), c.expected) << c.input;
}

TEST(Url, TheStandardsHostExamples) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"EXAMPLE.COM", "example.com"},
      {"example%2Ecom", "example.com"},
      {"faß.example", "xn--fa-hia.example"},
      {"0", "0.0.0.0"},
      {"%30", "0.0.0.0"},
      {"0x", "0.0.0.0"},
      {"0xffffffff1", "error: invalid IPv4 address"},
      {"[0:0::1]", "[::1]"},
      {"[0:0::1%5D", "error: invalid IPv6 address"},
      {"[0:0::%31]", "error: invalid IPv6 address"},
      {"09", "error: invalid IPv4 address"},
      {"example.255", "error: invalid IPv4 address"},
      {"example^example", "error: invalid domain character"},
  };
  for (const auto& c : cases) {
    auto host = runtime::url::parse_host(c.input, true);
    EXPECT_EQ(host ? serialize_host(*host) : "error: " + host.error().message, c.expected)
        << c.input;
  }
}

TEST(Url, HostsTheDownloadCommandTellsApart) {
  struct Case {
    const char* input = nullptr;
    const char* host = nullptr;  // serialised, or the error
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://LOCALHOST:8000/x", "localhost", 8000},
      {"http://localhost./x", "localhost.", std::nullopt},
      {"http://[::1]:8000/x", "[::1]", 8000},
      {"http://127.255.0.9/x", "127.255.0.9", std::nullopt},
      {"http://127.1:8000/x", "127.0.0.1", 8000},
      {"http://2130706433/x", "127.0.0.1", std::nullopt},
      {"http://0x7f000001/x", "127.0.0.1", std::nullopt},
      {"http://0177.0.0.1/x", "127.0.0.1", std::nullopt},
      {"http://0x7f.1/x", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1.:80/x", "127.0.0.1", std::nullopt},
      {"http://[::ffff:127.0.0.1]/x", "[::ffff:7f00:1]", std::nullopt},
      {"http://[::127.0.0.1]/x", "[::7f00:1]", std::nullopt},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", std::nullopt},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", std::nullopt},
      {"http://１２７.０.０.１/", "127.0.0.1", std::nullopt},
      {"http://127。0。0。1/", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1\\@evil.test/", "127.0.0.1", std::nullopt},
      {"http://evil.test#@127.0.0.1/", "evil.test", std::nullopt},
      {"http://127.0.0.1@evil.test/", "evil.test", std::nullopt},
      {"http://0.0.0.0/x", "0.0.0.0", std::nullopt},
      {"http://[::1/x", "error: invalid IPv6 address", std::nullopt},
      {"http://[1:::2]/", "error: invalid IPv6 address", std::nullopt},
      {"http://[::1.2.3]/", "error: invalid IPv6 address", std::nullopt},
      {"http://[::01.2.3.4]/", "error: invalid IPv6 address", std::nullopt},
      {"http://4294967296/", "error: invalid IPv4 address", std::nullopt},
      {"http://256.0.0.1/", "error: invalid IPv4 address", std::nullopt},
      {"http://1.2.3.4.5/", "error: invalid IPv4 address", std::nullopt},
      {"http://foo.09/", "error: invalid IPv4 address", std::nullopt},
      {"http://127.0.0.1:65536/x", "error: invalid port number", std::nullopt},
      {"http://127.0.0.1:8a/x", "error: invalid port number", std::nullopt},
      {"http://:80/x", "error: empty host", std::nullopt},
      {"http://a@/x", "error: empty host", std::nullopt},
      {"http:///", "error: empty host", std::nullopt},
      {"http://127.0.0.1%00/", "error: invalid domain character", std::nullopt},
      {"http://a%zzb/", "error: invalid domain character", std::nullopt},
      {"http://ex\u00adample.com/", "example.com", std::nullopt},
      {"http://\u00ad/", "error: invalid international domain name", std::nullopt},
      {"http://xn--a.com/", "error: invalid international domain name", std::nullopt},
      {"/files/a.zip", "error: relative URL without a base", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (!url) {
      EXPECT_EQ("error: " + url.error().message, c.host) << c.input;
      continue;
    }
    ASSERT_TRUE(url->host.has_value()) << c.input;
    EXPECT_EQ(serialize_host(*url->host), c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
  }
}

TEST(Url, HostKindsAndParts) {
  auto url = parse("HTTP://User:Pa%20ss@127.1:0080/a/./b/../c?q=1 2#f g");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pa%20ss");
  EXPECT_EQ(url->host->kind, Host::Kind::Ipv4);
  EXPECT_EQ(url->host->ipv4, 0x7F000001U);
  EXPECT_EQ(url->port, std::nullopt);  // 80 is http's own
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(url->query, "q=1%202");
  EXPECT_EQ(url->fragment, "f%20g");
  EXPECT_EQ(serialize(*url, false), "http://User:Pa%20ss@127.0.0.1/a/c?q=1%202");

  auto opaque = parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->opaque_path);

  auto foo = parse("foo://Host%41/x");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->host->kind, Host::Kind::Opaque);
  EXPECT_EQ(foo->host->name, "Host%41");
}

TEST(Url, IpAddressesInTheirUsualText) {
  struct Case {
    const char* text = nullptr;
    std::optional<IpAddress> expected;
  };
  const Case cases[] = {
      {"127.0.0.1", IpAddress{false, 0x7F000001U, {}}},
      {"0.0.0.0", IpAddress{false, 0, {}}},
      {"255.255.255.255", IpAddress{false, 0xFFFFFFFFU, {}}},
      {"::1", IpAddress{true, 0, {0, 0, 0, 0, 0, 0, 0, 1}}},
      {"::", IpAddress{true, 0, {}}},
      {"::ffff:7f00:1", IpAddress{true, 0, {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}}},
      {"::ffff:127.0.0.1", IpAddress{true, 0, {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}}},
      {"1:2:3:4:5:6:7:8", IpAddress{true, 0, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"127.1", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"127.0.0.256", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1%lo", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip_address(c.text), c.expected) << c.text;
}

// Node's URL lets a label of Arabic-Indic digits alone through, although the
// Bidi rule that UTS #46 applies with CheckBidi (RFC 5893, rule 1: an RTL
// label starts with R or AL) refuses it; here the rule holds.
bool node_departs_from_bidi_rule(const std::string& input) {
  std::string lower = input;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool special_domain = lower.starts_with("http://") || lower.starts_with("https://") ||
                              lower.starts_with("ws://") || lower.starts_with("wss://") ||
                              lower.starts_with("ftp://") || lower.starts_with("file://");
  return special_domain && input.find("\u0661\u0662.com") != std::string::npos;
}

// Every row of the table: what Node.js's URL said, here.
TEST(Url, AgreesWithNodeOverTheGeneratedTable) {
  std::ifstream in(VELMOR_SOURCE_DIR "/tests/unit/data/whatwg_url_table.json");
  ASSERT_TRUE(in) << "the table is missing";
  const auto table = nlohmann::json::parse(in);
  const auto& rows = table.at("rows");
  ASSERT_GT(rows.size(), 1000U);
  std::size_t failures = 0;
  for (const auto& row : rows) {
    const auto input = row.at("input").get<std::string>();
    auto url = parse(input);
    if (node_departs_from_bidi_rule(input)) {
      EXPECT_TRUE(row.at("ok").get<bool>()) << input << ": Node follows the rule now";
      EXPECT_EQ(url ? serialize(*url) : url.error().message, "invalid international domain name");
      continue;
    }
    std::string expected = "failure";
    std::string actual = "failure";
    if (row.at("ok").get<bool>()) {
      expected = row.at("scheme").get<std::string>() + " | " + row.at("host").get<std::string>() +
                 " | " + row.at("port").get<std::string>() + " | " +
                 row.at("href").get<std::string>();
    }
    if (url) {
      actual = url->scheme + " | " + (url->host ? serialize_host(*url->host) : "") + " | " +
               (url->port ? std::to_string(*url->port) : "") + " | " + serialize(*url);
    }
    if (actual != expected) ++failures;
    EXPECT_EQ(actual, expected) << nlohmann::json(input).dump();
  }
  EXPECT_EQ(failures, 0U) << "of " << rows.size() << " rows";
}

}  // namespace

namespace {

TEST(Url, AddressesForTheLogKeepNoCredentialsQueryOrFragment) {
  struct Case {
    const char* address;
    const char* logged;
  };
  const Case cases[] = {
      {"https://user:password@example.org/cb?code=4/0Ad#state", "https://***@example.org/cb"},
      {"https://user@example.org/", "https://***@example.org/"},
      {"https://:secret@example.org/", "https://***@example.org/"},
      {"http://u:p@127.0.0.1:8000/files/a.zip?token=x", "http://***@127.0.0.1:8000/files/a.zip"},
      {"HTTPS://Example.COM/A?b#c", "https://example.com/A"},
      {"https://example.org/#access_token=abc", "https://example.org/"},
      {"https://example.org/?", "https://example.org/"},
      {"https://example.org/plain/path", "https://example.org/plain/path"},
      // The last "@" ends the user info, as the parser reads it.
      {"http://a@b@c.example/x?y", "http://***@c.example/x"},
      {"http:\\\\user:pw@example.org\\p?q", "http://***@example.org/p"},
      {"ftp://user:pw@files.example/x?y", "ftp://***@files.example/x"},
      {"mailto:someone@example.org?subject=code%201234", "mailto:someone@example.org"},
      {"tel:+1-555-0100", "tel:+1-555-0100"},
      {"velmor://app/index.html?x=1", "velmor://app/index.html"},
      // No URL to the parser, cut by its characters all the same.
      {"https://user:pw@exa mple.org/a?code=1", "https://***@exa mple.org/a"},
      {"not a url?code=1#x", "not a url"},
      {"https://user:pw@[::1/x?q", "https://***@[::1/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(runtime::url::redact(c.address), c.logged);
  }
}

TEST(Url, TheOriginOfAUrlIsItsSchemeHostAndPortOrThatOfTheUrlInABlob) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/console?x#y", "http://127.0.0.1:8000"},
      {"http://LOCALHOST:80/", "http://localhost"},
      {"https://user:pw@example.com:443/a", "https://example.com"},
      {"velmor://app/index.html", "velmor://app"},
      {"blob:http://localhost:4000/3f2a-11", "http://localhost:4000"},
      {"blob:null/3f2a", ""},
      {"data:text/html,x", ""},
      {"about:blank", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::url::origin_of(c.url), c.origin) << c.url;
}

}  // namespace
