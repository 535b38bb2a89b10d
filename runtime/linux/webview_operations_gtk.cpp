// The webview's geometry and inspector, the window queries that need GDK's view
// of the window and its monitors.
#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "gtk_platform.hpp"
#include "window_operation.hpp"

namespace runtime::detail {

// Judges by the display this window is on rather than by the session, so a window running through
// XWayland counts as X11. The window must still exist: in_global_coordinates asks only after
// target_window has checked window.window for null.
bool on_wayland(const WindowNative& window) {
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window.window)));
}

namespace {

using json = nlohmann::json;

GtkWidget* widget(const WindowNative& w) {
  return GTK_WIDGET(w.window);
}
// GTK 3 measures in logical pixels and has whole-number scale factors; the sizes and positions
// answered here are multiplied by this to give physical pixels.
int scale(const WindowNative& w) {
  return gtk_widget_get_scale_factor(widget(w));
}
GdkDisplay* display(const WindowNative& w) {
  return gtk_widget_get_display(widget(w));
}

// A window that was never shown has no GDK window and no state yet.
GdkWindowState state_of(const WindowNative& w) {
  GdkWindow* gdk = gtk_widget_get_window(widget(w));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// False for each flag while the window has no GDK window, because state_of then gives an empty
// state.
bool has_state(const WindowNative& w, GdkWindowState flag) {
  return (state_of(w) & flag) != 0;
}

// Takes logical pixels and gives physical ones: (100, 50) at factor 2 becomes x 200, y 100.
json position(int x, int y, int factor) {
  return {{"x", x * factor}, {"y", y * factor}};
}

// Monitors in physical pixels, like the window's own sizes.
json monitor_json(GdkMonitor* monitor) {
  // GDK gives null when no monitor is marked primary, for example; the page then gets a JSON null
  // instead of a rejected call.
  if (monitor == nullptr) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  int factor = gdk_monitor_get_scale_factor(monitor);
  // The string belongs to the monitor and must not be freed. Without a model the "name" key stays,
  // holding null.
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json()},
          {"size", {{"width", g.width * factor}, {"height", g.height * factor}}},
          {"position", position(g.x, g.y, factor)},
          {"scaleFactor", factor}};
}

// Takes x and y in physical pixels. The right and bottom edges are excluded, so a point on the
// border of two neighbours belongs to one: at factor 2, a monitor at x 0 and 1280 wide holds 0 up
// to, but not including, 2560.
bool contains(GdkMonitor* monitor, double x, double y) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  double factor = gdk_monitor_get_scale_factor(monitor);
  return x >= g.x * factor && x < (g.x + g.width) * factor && y >= g.y * factor &&
         y < (g.y + g.height) * factor;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// GTK has no theme flag of its own: a dark preference or a dark variant's name.
std::string theme_of(const WindowNative& w) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get allocates a copy of the theme name, which the caller has to free; owned takes it
  // for that.
  g_object_get(gtk_widget_get_settings(widget(w)), "gtk-application-prefer-dark-theme",
               &prefer_dark, "gtk-theme-name", &name, nullptr);
  gtk::GCharPtr owned(name);
  std::string theme = lower(name != nullptr ? name : "");
  // GTK_THEME replaces the configured name before the suffix test: "Adwaita:dark" is lowered to
  // "adwaita:dark" and counts as dark.
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr) theme = lower(forced);
  bool dark = prefer_dark != FALSE || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? "dark" : "light";
}

void toggle_devtools(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The inspector is available only with developer extras on. A window configured without devtools
  // gets them at its first toggle and keeps them afterwards.
  if (webkit_settings_get_enable_developer_extras(settings) == FALSE) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is open, so this pointer tells which way
  // to toggle.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

void add_webview_group(OperationTable& t) {
  t["webview.webview_size"] = on_window([](WindowNative& w) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.webview), &a);
    return json{{"width", a.width * scale(w)}, {"height", a.height * scale(w)}};
  });
  t["webview.webview_position"] = on_window([](WindowNative& w) {
    int x = 0;
    int y = 0;
    // Maps the webview's top left corner into the window's coordinates. If the two are not both
    // realized GTK stores nothing, and the zeros set above are the answer.
    gtk_widget_translate_coordinates(GTK_WIDGET(w.webview), widget(w), 0, 0, &x, &y);
    return position(x, y, scale(w));
  });
  // Reads no "label" argument, unlike the on_window operations: the caller can only toggle the
  // inspector of its own window.
  t["webview.internal_toggle_devtools"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto it = app->platform->windows.find(invoke.window_label);
    // on_destroy clears the webview before it takes the window out of the map, so a label that is
    // found can still have no webview.
    if (it == app->platform->windows.end() || it->second->webview == nullptr) {
      return invoke.reject("window not found: " + invoke.window_label);
    }
    toggle_devtools(it->second->webview);
    invoke.resolve();
  };
}

void add_window_queries(OperationTable& t) {
  t["window.theme"] = on_window([](WindowNative& w) { return json(theme_of(w)); });
  t["window.is_fullscreen"] =
      on_window([](WindowNative& w) { return json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
  t["window.is_minimized"] =
      on_window([](WindowNative& w) { return json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
  t["window.is_always_on_top"] =
      on_window([](WindowNative& w) { return json(has_state(w, GDK_WINDOW_STATE_ABOVE)); });
  // GTK can ask the window manager for these buttons but cannot read back what it offers.
  t["window.is_maximizable"] = not_supported();
  t["window.is_minimizable"] = not_supported();
  t["window.is_enabled"] =
      on_window([](WindowNative& w) { return json(gtk_widget_is_sensitive(widget(w)) != FALSE); });
  t["window.inner_position"] = in_global_coordinates([](WindowNative& w) {
    int x = 0;
    int y = 0;
    // A window never shown has no GDK window and answers (0, 0).
    if (GdkWindow* gdk = gtk_widget_get_window(widget(w))) gdk_window_get_origin(gdk, &x, &y);
    return position(x, y, scale(w));
  });
  t["window.current_monitor"] = on_window([](WindowNative& w) {
    GdkWindow* gdk = gtk_widget_get_window(widget(w));
    // Without a GDK window there is nothing to locate, so the answer is null.
    if (gdk == nullptr) return json();
    return monitor_json(gdk_display_get_monitor_at_window(display(w), gdk));
  });
  t["window.primary_monitor"] = on_window(
      [](WindowNative& w) { return monitor_json(gdk_display_get_primary_monitor(display(w))); });
  t["window.available_monitors"] = on_window([](WindowNative& w) {
    json monitors = json::array();
    GdkDisplay* d = display(w);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    }
    return monitors;
  });
  t["window.cursor_position"] = in_global_coordinates([](WindowNative& w) {
    int x = 0;
    int y = 0;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display(w)));
    // A seat may have no pointer; the position then stays (0, 0).
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position(x, y, scale(w));
  });
  t["window.monitor_from_point"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    // Both coordinates are read before the window is looked up, so a bad argument is reported
    // ahead of an unknown label.
    auto x = invoke.arg<double>("x");
    if (!x) return invoke.reject(x.error().message);
    auto y = invoke.arg<double>("y");
    if (!y) return invoke.reject(y.error().message);
    WindowNative* w = target_window(app, invoke);
    // target_window has already rejected the call, so it must not be answered again here.
    if (w == nullptr) return;
    GdkDisplay* d = display(*w);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(d, i);
      // The first match in GDK's order wins and ends the operation.
      if (contains(monitor, *x, *y)) return invoke.resolve(monitor_json(monitor));
    }
    // A point outside the monitors is no error: the call resolves without a value.
    invoke.resolve();
  };
}

}  // namespace

// Entries are stored by name, so one already in the table under the same name is replaced.
void add_webview_operations(OperationTable& t) {
  add_webview_group(t);
  add_window_queries(t);
}

}  // namespace runtime::detail
