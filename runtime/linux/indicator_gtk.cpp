/*
 * Builds indicator objects and picks their GObject type by display: the stock AppIndicator class,
 * or on Wayland a subclass that differs only in having no fallback hooks. Both types take the same
 * construct properties, so callers hold an AppIndicator either way.
 */
#include "indicator_gtk.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>

namespace runtime::detail {

namespace {

struct HostOnlyIndicator {
  AppIndicator parent;
};

struct HostOnlyIndicatorClass {
  AppIndicatorClass parent_class;
};

GType host_only_indicator_get_type();

// NOLINTBEGIN: GObject's type definition macros
G_DEFINE_TYPE(HostOnlyIndicator, host_only_indicator, APP_INDICATOR_TYPE)
// NOLINTEND

void host_only_indicator_class_init(HostOnlyIndicatorClass* klass) {
  // A subclass starts with a copy of its parent's class struct, so both hooks are cleared here and
  // the stock class keeps its own.
  klass->parent_class.fallback = nullptr;
  klass->parent_class.unfallback = nullptr;
}

void host_only_indicator_init(HostOnlyIndicator* /*self*/) {}

bool on_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
}

}  // namespace

AppIndicator* new_indicator(const char* id, const char* icon_name, const char* theme_path) {
  const GType type = on_wayland() ? host_only_indicator_get_type() : APP_INDICATOR_TYPE;
  return APP_INDICATOR(g_object_new(type, "id", id, "category", "ApplicationStatus", "icon-name",
                                    icon_name, "icon-theme-path", theme_path, nullptr));
}

}  // namespace runtime::detail
