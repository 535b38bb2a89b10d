#pragma once
// Shared by the GTK side of the page resources: menus as widgets, trays.

#include <memory>
#include <string>

#include "gtk_platform.hpp"

namespace runtime::detail {

// A GtkMenu (or GtkMenuBar) showing the menu's items. Activations reach the window's pages as
// the names' menu event with the item's id and rid (and the tray's id, for a tray's menu).
gtk::GObjectPtr<GtkWidget> menu_widget(const std::shared_ptr<AppInner>& app,
                                       const std::string& label, const MenuNode& menu, bool bar,
                                       const std::string& tray_id);
gtk::GObjectPtr<GdkPixbuf> pixbuf_of(const PageImage& image);
// Whether a tray icon of the program's own has this id.
bool program_tray_id(Platform& platform, std::string_view id);
// Lets the window's pages write to the log (page_log.hpp): registers the
// handler and, when the window asks for it, the console's copy script.
void attach_page_log(WindowNative& native, WebKitUserContentManager* content,
                     const WindowConfig& config, const Names& names);
// The window's top-level document went: everything it made goes with it.
void release_page(WindowNative& window);

}  // namespace runtime::detail
