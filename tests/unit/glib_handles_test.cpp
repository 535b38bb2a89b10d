// GLib's handles and errors at the edge of the Linux backend.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "../linux/glib_error.hpp"
#include "../linux/gobject_ptr.hpp"

namespace {

using runtime::gtk::GErrorPtr;
using runtime::gtk::glib_error;

// Covers both halves of the text: the context and its colon appear only when a context is given,
// and a null error still produces a message. The rows borrow the error, which its owner keeps
// alive through the loop.
TEST(GlibError, IsTheMessageAfterItsContext) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such thing"));
  struct Case {
    const GError* error;
    const char* context;
    const char* message;
  };
  for (const Case& c : {Case{error.get(), "", "no such thing"},
                        Case{error.get(), "failed to read", "failed to read: no such thing"},
                        Case{nullptr, "", "unknown error"},
                        Case{nullptr, "failed to read", "failed to read: unknown error"}}) {
    EXPECT_EQ(glib_error(c.error, c.context).message, c.message) << c.context;
  }
}

// Goes through a failing and a succeeding call, since `out` must both collect a new error and
// clear an old one. GLib expects the error slot to be null on entry, so an earlier error cannot
// stay in it.
TEST(GlibError, OutOwnsWhatTheCallSets) {
  GErrorPtr error;
  gchar* contents = nullptr;
  const gboolean read = g_file_get_contents("/nonexistent/velmor-glib-test", &contents, nullptr,
                                            runtime::gtk::out(error));
  // Takes ownership before the first assertion, so that an early return cannot leak the text if
  // the read did succeed.
  const runtime::gtk::GCharPtr owned(contents);
  ASSERT_EQ(read, FALSE);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  EXPECT_NE(glib_error(error.get()).message.find("velmor-glib-test"), std::string::npos);

  // A call that succeeds leaves the owner empty, and what it held is freed.
  GErrorPtr none(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier"));
  const runtime::gtk::GCharPtr uri(g_filename_to_uri("/", nullptr, runtime::gtk::out(none)));
  EXPECT_STREQ(uri.get(), "file:///");
  EXPECT_FALSE(none);
}

// A container that counts its own destruction. A vector's buffer moves with it.
struct Counted {
  std::vector<char> bytes;
  int* destroyed;
  Counted(std::vector<char> b, int* d) : bytes(std::move(b)), destroyed(d) {}
  // Takes the counter away from the source, so an emptied object does not count when it is
  // destroyed. Only the last holder of the bytes raises the number.
  Counted(Counted&& other) noexcept
      : bytes(std::move(other.bytes)), destroyed(std::exchange(other.destroyed, nullptr)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (destroyed != nullptr) ++*destroyed;
  }
  [[nodiscard]] const char* data() const { return bytes.data(); }
  [[nodiscard]] std::size_t size() const { return bytes.size(); }
};

// Proves that there is no copy by comparing addresses: the pointer is noted before the vector
// moves and must be what GBytes returns.
TEST(TakeBytes, HandsTheBufferOverAndFreesItWithTheLastReference) {
  int destroyed = 0;
  std::vector<char> text(1000, 'x');
  const char* buffer = text.data();
  runtime::gtk::GBytesPtr bytes = runtime::gtk::take_bytes(Counted(std::move(text), &destroyed));
  gsize size = 0;
  EXPECT_EQ(g_bytes_get_data(bytes.get(), &size), buffer);
  EXPECT_EQ(size, 1000U);

  // A second reference keeps the container alive after the first owner lets go. Its destructor
  // must run at the final unref, and exactly once.
  GBytes* other = g_bytes_ref(bytes.get());
  bytes.reset();
  EXPECT_EQ(destroyed, 0);
  g_bytes_unref(other);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
