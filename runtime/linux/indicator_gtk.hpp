#pragma once
// AppIndicator objects as the tray icons make them.

#include <libayatana-appindicator/app-indicator.h>

namespace runtime::detail {

// An application-status indicator. Where no StatusNotifierItem host runs,
// AppIndicator falls back to a GtkStatusIcon, an X11 tray icon; a Wayland
// display has no such tray, and the status icon there only logs GTK
// criticals, so on Wayland the indicator waits for a host instead.
AppIndicator* new_indicator(const char* id, const char* icon_name, const char* theme_path);

}  // namespace runtime::detail
