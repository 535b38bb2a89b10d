// Libraries opened on first use: the loader's refusals as error values, and
// the tables of libcurl, libsodium and libarchive, complete from the build's
// files and refused, with the library's name, from any other.
#include "shared_library.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "curl_api.hpp"
#include "updater/archive_api.hpp"
#include "updater/sodium_api.hpp"

namespace {

// A bare file name, so the loader searches its usual places and must find nothing there. Both
// tests that use it also look for this text in the error, so it serves as input and as expected
// output.
constexpr const char* kMissing = "libvelmor-no-such-library.so.0";

TEST(SharedLibrary, AMissingFileOrSymbolIsAnErrorWithTheLoadersText) {
  auto missing = runtime::open_shared_library(kMissing);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(kMissing), std::string::npos) << missing.error().message;

  auto library = runtime::open_shared_library(RUNTIME_SODIUM_LIBRARY);
  ASSERT_TRUE(library) << library.error().message;
  auto found = runtime::find_symbol(*library, "sodium_init");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_NE(*found, nullptr);
  auto absent = runtime::find_symbol(*library, "velmor_no_such_symbol");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message.find("velmor_no_such_symbol"), std::string::npos)
      << absent.error().message;
}

// Every field of a table, checked by the table's own list of names.
template <class Api>
void expect_complete(const Api& api);

template <>
void expect_complete(const runtime::http::CurlApi& api) {
#define VELMOR_EXPECT_SET(name) EXPECT_NE(api.name, nullptr) << #name;
  RUNTIME_CURL_FUNCTIONS(VELMOR_EXPECT_SET)
#undef VELMOR_EXPECT_SET
}

template <>
void expect_complete(const runtime::updater::SodiumApi& api) {
#define VELMOR_EXPECT_SET(name) EXPECT_NE(api.name, nullptr) << #name;
  RUNTIME_SODIUM_FUNCTIONS(VELMOR_EXPECT_SET)
#undef VELMOR_EXPECT_SET
}

template <>
void expect_complete(const runtime::updater::ArchiveApi& api) {
#define VELMOR_EXPECT_SET(name) EXPECT_NE(api.name, nullptr) << #name;
  RUNTIME_ARCHIVE_FUNCTIONS(VELMOR_EXPECT_SET)
#undef VELMOR_EXPECT_SET
}

// A table's loader, reduced to its error: empty when the table loaded whole.
using Loader = std::function<std::string(const std::string& file)>;

// Hides the table's type behind one signature, so three loaders with different results fit in one
// array of cases.
template <class Api>
Loader loader(runtime::Result<Api> (*load)(const std::string&)) {
  return [load](const std::string& file) -> std::string {
    auto api = load(file);
    if (!api) return api.error().message;
    // A null field fails the test here but does not stop it, so the empty string only says that
    // the load returned a table.
    expect_complete(*api);
    return "";
  };
}

TEST(SharedLibrary, EachTableLoadsFromTheBuildsFileAndNamesItsLibraryWhenItCannot) {
  struct Case {
    const char* label;
    Loader load;
    const char* file;
    const char* other;  // a library without the table's functions
  };
  const Case cases[] = {
      {"libcurl", loader(runtime::http::load_curl_api), RUNTIME_CURL_LIBRARY,
       RUNTIME_SODIUM_LIBRARY},
      {"libsodium", loader(runtime::updater::load_sodium_api), RUNTIME_SODIUM_LIBRARY,
       RUNTIME_ARCHIVE_LIBRARY},
      {"libarchive", loader(runtime::updater::load_archive_api), RUNTIME_ARCHIVE_LIBRARY,
       RUNTIME_CURL_LIBRARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.load(c.file), "");
    const std::string prefix = std::string(c.label) + " could not be loaded: ";
    for (const std::string& file : {std::string(kMissing), std::string(c.other)}) {
      const std::string error = c.load(file);
      EXPECT_TRUE(error.starts_with(prefix)) << error;
      EXPECT_NE(error.find(file), std::string::npos) << error;
    }
  }
}

TEST(SharedLibrary, TheBuildsTablesAreLoadedOnceAndKept) {
  auto curl = runtime::http::curl_api();
  auto sodium = runtime::updater::sodium_api();
  auto archive = runtime::updater::archive_api();
  ASSERT_TRUE(curl) << curl.error().message;
  ASSERT_TRUE(sodium) << sodium.error().message;
  ASSERT_TRUE(archive) << archive.error().message;
  // The values inside the results are compared, since each call returns a new result object.
  EXPECT_EQ(*runtime::http::curl_api(), *curl);
  EXPECT_EQ(*runtime::updater::sodium_api(), *sodium);
  EXPECT_EQ(*runtime::updater::archive_api(), *archive);
}

}  // namespace
