#pragma once
// Owning references to GObjects and GLib allocations: nothing in this folder
// frees or unrefs by hand.

#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace runtime::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A reference of our own to an object someone else holds.
template <class T>
GObjectPtr<T> ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// A new object with a floating reference (a widget): the reference becomes ours,
// so it lives until we let go, whoever else takes and drops it meanwhile.
template <class T>
GObjectPtr<T> sink(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The GError** of a call, owned by `owner` once the call's statement is done:
//   f(..., gtk::out(error));
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  GErrorOut(GErrorOut&&) = delete;
  GErrorOut& operator=(GErrorOut&&) = delete;
  ~GErrorOut() { owner_.reset(raw_); }

  operator GError**() { return &raw_; }  // NOLINT(google-explicit-constructor)

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& owner) {
  return GErrorOut(owner);
}

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b != nullptr) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Hands a byte container to GLib without copying it.
template <class Container>
GBytesPtr take_bytes(Container&& bytes) {
  using Owned = std::decay_t<Container>;
  auto* owned = new Owned(std::forward<Container>(bytes));
  return GBytesPtr(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Owned*>(p); }, owned));
}

struct GUriUnref {
  void operator()(GUri* u) const {
    if (u != nullptr) g_uri_unref(u);
  }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

}  // namespace runtime::gtk
