// Preloaded into the program by a test: AppIndicator's first request for the
// session bus is answered a second late, the order a busy GIO worker pool
// gives it. Its watcher watch then fires first, and the indicator is left
// without a way to reach the watcher: the tray has to notice and build it again.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

constexpr guint kDelayMs = 1000;

struct Late {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean answer_now(gpointer p) {
  auto* late = static_cast<Late*>(p);
  late->callback(late->source, late->result, late->data);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

void hold_answer(GObject* source, GAsyncResult* result, gpointer p) {
  auto* late = static_cast<Late*>(p);
  late->source = source;
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(kDelayMs, answer_now, late);
}

bool called_from_appindicator(const void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type,
                                                                 GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback,
                                                                 gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto* real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool delayed = false;
  if (!delayed && called_from_appindicator(__builtin_return_address(0))) {
    delayed = true;
    return real(type, cancellable, hold_answer, new Late{callback, data});
  }
  real(type, cancellable, callback, data);
}
