// Page menus as GTK widgets, as a window's menu bar, a popup or a tray's
// menu: built once, then each change reaches only the widgets it touches, so
// the tray's dbusmenu entries keep their ids.
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "page_gtk.hpp"

namespace runtime::detail {

namespace {

using json = nlohmann::json;

constexpr int kMenuIconSize = 16;
constexpr int kAboutLogoSize = 128;  // the dialog shows its logo at the picture's own size

// Which widgets show which menu node, for every place the page's menus are
// shown (the bar, popups, trays): a change reaches only the widgets of the
// node it changed. Widgets leave it when they are destroyed.
struct MenuViews {
  struct Shell {
    GtkWidget* widget;
    std::string tray;  // the tray icon whose menu it is part of, or empty
  };
  // Keyed by the node's address. One node can have several widgets, say one in the bar and one in
  // an open popup.
  std::unordered_map<const MenuNode*, std::vector<GtkWidget*>> items;
  // A submenu's node is a key in both maps: in items for the entry that carries its label, here
  // for the menu that lists its children.
  std::unordered_map<const MenuNode*, std::vector<Shell>> shells;  // showing a menu's items
};

// The window's menu bar and open popups, held by its page's resources.
struct PageShown {
  // Neither copied nor moved: the destructor destroys the widgets, so they must have one owner.
  PageShown() = default;
  PageShown(const PageShown&) = delete;
  PageShown& operator=(const PageShown&) = delete;
  PageShown(PageShown&&) = delete;
  PageShown& operator=(PageShown&&) = delete;
  // Runs while views is still alive, so each destroyed widget's handler can still take its entries
  // out.
  ~PageShown() {
    for (const auto& [w, menu] : popups) gtk_widget_destroy(w.get());
    if (bar) gtk_widget_destroy(bar.get());
  }

  // Shared so that widgets can refer to it weakly: one that outlives the page finds it gone and
  // does nothing.
  std::shared_ptr<MenuViews> views = std::make_shared<MenuViews>();
  // Keeps the nodes alive while the bar shows them; the widgets hold them only weakly.
  std::shared_ptr<MenuNode> bar_menu;
  gtk::GObjectPtr<GtkWidget> bar;
  // Each with the menu it shows, kept while it is open.
  std::vector<std::pair<gtk::GObjectPtr<GtkWidget>, std::shared_ptr<MenuNode>>> popups;
};

// What an item's activation needs; freed with the widget.
struct ItemHook {
  // App and node are weak, so a widget keeps neither alive, and a pick after either is gone does
  // nothing.
  std::weak_ptr<AppInner> app;
  // The window is looked up by this label at each pick rather than held by pointer, so a window
  // closed meanwhile is simply not found.
  std::string label;
  std::weak_ptr<MenuNode> node;
  std::string tray;
};

// Takes a destroyed widget out of the views it was in.
struct ViewEntry {
  std::weak_ptr<MenuViews> views;
  // Serves only as a lookup key and is not dereferenced on destruction, so the node may already be
  // gone by then.
  const MenuNode* node;
  bool shell;
};

// Runs on the widget's "destroy" signal and undoes what item_widget or fill_shell recorded. A
// node's last widget takes the map entry with it, so no key stays behind for a later node at the
// same address to match.
void on_view_destroyed(GtkWidget* widget, gpointer data) {
  const auto& entry = *static_cast<ViewEntry*>(data);
  auto views = entry.views.lock();
  if (!views) return;
  if (entry.shell) {
    auto it = views->shells.find(entry.node);
    if (it == views->shells.end()) return;
    std::erase_if(it->second, [&](const auto& s) { return s.widget == widget; });
    if (it->second.empty()) views->shells.erase(it);
    return;
  }
  auto it = views->items.find(entry.node);
  if (it == views->items.end()) return;
  std::erase(it->second, widget);
  if (it->second.empty()) views->items.erase(it);
}

// The signal connection owns the ViewEntry and deletes it when the closure goes. Call this for
// each widget put into the views; otherwise they would keep a dangling pointer after it is
// destroyed.
void watch_view(const std::shared_ptr<MenuViews>& views, const MenuNode& node, GtkWidget* widget,
                bool shell) {
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_view_destroyed), new ViewEntry{views, &node, shell},
      [](gpointer data, GClosure*) { delete static_cast<ViewEntry*>(data); }, G_CONNECT_DEFAULT);
}

// Null for an app without a platform, an unknown label, or an entry whose GTK window is already
// gone, so callers need a single check.
WindowNative* window_named(AppInner& app, std::string_view label) {
  if (!app.platform) return nullptr;
  auto it = app.platform->windows.find(label);
  return it != app.platform->windows.end() && it->second->window != nullptr ? it->second.get()
                                                                            : nullptr;
}

// Creates the state on first use. The cast back is unchecked, so nothing but a PageShown may be
// stored in page.shown.
PageShown& shown_of(PageResources& page) {
  if (!page.shown) page.shown = std::make_shared<PageShown>();
  return *std::static_pointer_cast<PageShown>(page.shown);
}

// Null only when the window is not there. For a live window the views are created if needed, so a
// tray menu is tracked even if the page has had no bar or popup.
std::shared_ptr<MenuViews> views_of(AppInner& app, std::string_view label) {
  WindowNative* w = window_named(app, label);
  return w != nullptr ? shown_of(w->resources).views : nullptr;
}

void show_about(WindowNative& w) {
  const Context& c = w.app->context;
  GtkWidget* about = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), c.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), c.version.c_str());
  // Without a logo the dialog shows the theme's "image missing" icon.
  const Image& icon = c.default_window_icon;
  // The pixels must be exactly four bytes each, since pixbuf_of reads width * height * 4 bytes
  // without a check: a 32x32 icon needs 4096.
  if (icon.width > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    PageImage image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}, 0, {}};
    auto full = pixbuf_of(image);
    gtk::GObjectPtr<GdkPixbuf> logo(
        gdk_pixbuf_scale_simple(full.get(), kAboutLogoSize, kAboutLogoSize, GDK_INTERP_BILINEAR));
    gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), logo.get());
  } else {
    gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), c.identifier.c_str());
  }
  gtk_window_set_transient_for(GTK_WINDOW(about), w.window);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  // The dialog is the signal's first argument, so gtk_widget_destroy can be the handler itself,
  // and any response ends the dialog.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

// Carries out a predefined item natively; the page gets no menu event for it. Editing commands go
// to the web view, which applies them to its focused content, and are dropped when the window has
// none.
void run_predefined(WindowNative& w, PredefinedItem item) {
  const auto edit = [&](const char* command) {
    if (w.webview != nullptr) webkit_web_view_execute_editing_command(w.webview, command);
  };
  switch (item) {
    case PredefinedItem::Undo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedItem::Redo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedItem::Cut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedItem::Copy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedItem::Paste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedItem::SelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedItem::Maximize:
      // Acts as a toggle: picking it in a maximized window restores the window.
      if (gtk_window_is_maximized(w.window) != FALSE) return gtk_window_unmaximize(w.window);
      return gtk_window_maximize(w.window);
    case PredefinedItem::Hide:
      return gtk_widget_hide(GTK_WIDGET(w.window));
    case PredefinedItem::CloseWindow:
      // Asks for the close as the title bar's button does, so the window's delete-event handlers
      // run and may keep it open.
      return gtk_window_close(w.window);
    case PredefinedItem::About:
      return show_about(w);
    case PredefinedItem::Separator:
      return;
  }
}

// One handler for every item that is neither a submenu nor a separator. Predefined items act on
// the window and stop here; a check item first stores its new state in the node; then the page is
// sent the node's id and rid, plus the tray's id when the pick came from a tray menu.
void on_activate(GtkMenuItem* widget, gpointer data) {
  const auto& hook = *static_cast<ItemHook*>(data);
  auto app = hook.app.lock();
  auto node = hook.node.lock();
  if (!app || !node) return;
  WindowNative* w = window_named(*app, hook.label);
  if (w == nullptr) return;
  if (node->kind == MenuKind::Predefined) return run_predefined(*w, node->predefined);
  if (node->kind == MenuKind::Check) {
    // GTK has toggled it already; other places that show the item follow.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    menu_node_changed(app, hook.label, *node);
  }
  json payload{{"id", node->id}, {"rid", node->rid}};
  if (!hook.tray.empty()) payload["tray"] = hook.tray;
  deliver_event(app->context.access, *w, app->context.names.menu_event, payload);
}

// Turns an accelerator's key name into a GDK key value: single characters directly, names that GDK
// spells differently through the table ("PageUp" becomes "Page_Up"), and the rest by GDK's own
// lookup.
guint keyval_of(const std::string& key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> names{{
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
  }};
  // Lowercased because GDK has separate key values for "K" and "k"; Shift is passed on as a
  // modifier instead.
  if (key.size() == 1) {
    return gdk_unicode_to_keyval(
        static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  }
  for (const auto& [canonical, gdk] : names) {
    // Copied into a string because gdk_keyval_from_name needs a terminated one, which a
    // string_view does not promise.
    if (key == canonical) return gdk_keyval_from_name(std::string(gdk).c_str());
  }
  return gdk_keyval_from_name(key.c_str());  // F1..F24
}

// Only draws the shortcut beside the label; it binds no key. Items whose child is not an accel
// label are left alone.
void show_accelerator(GtkWidget* item, const Accelerator& a) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (child == nullptr || !GTK_IS_ACCEL_LABEL(child)) return;
  // Combines the flags into one mask: Ctrl+Shift gives GDK_CONTROL_MASK | GDK_SHIFT_MASK, and Alt
  // is GDK's MOD1.
  auto mods = static_cast<GdkModifierType>(
      (a.ctrl ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
      (a.alt ? GDK_MOD1_MASK : 0) | (a.super ? GDK_SUPER_MASK : 0));
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), keyval_of(a.key), mods);
}

void show_icon(GtkWidget* item, const MenuNode& node) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!GTK_IS_IMAGE_MENU_ITEM(item)) return;
  // Stays null for a node without an icon, and setting null takes away an icon shown before.
  GtkWidget* image = nullptr;
  if (node.icon) {
    gtk::GObjectPtr<GdkPixbuf> full(pixbuf_of(*node.icon));
    gtk::GObjectPtr<GdkPixbuf> small(
        gdk_pixbuf_scale_simple(full.get(), kMenuIconSize, kMenuIconSize, GDK_INTERP_BILINEAR));
    image = gtk_image_new_from_pixbuf(small.get());
  }
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
  // Without this the desktop's setting for images in menus decides whether the icon is seen.
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The node's text, state, accelerator and icon on a widget that shows it.
void apply_node(GtkWidget* item, const MenuNode& node) {
  // A separator has no text, state or accelerator to set. Skipping it here lets callers pass any
  // item widget.
  if (GTK_IS_SEPARATOR_MENU_ITEM(item) != FALSE) return;
  const char* text = node.text.c_str();
  if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), text) != 0) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), text);
  }
  gtk_widget_set_sensitive(item, node.enabled ? TRUE : FALSE);
  if (GTK_IS_CHECK_MENU_ITEM(item) != FALSE) {
    // Setting the state activates the item: that is no pick by the user.
    g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(on_activate), nullptr);
    // Only on_activate is held back; other handlers on the widget still see the change. This also
    // ends the round trip when on_activate calls menu_node_changed, which comes back to the widget
    // that was clicked.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked ? TRUE : FALSE);
    g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(on_activate), nullptr);
  }
  if (node.accelerator) {
    show_accelerator(item, *node.accelerator);
  } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
             child != nullptr && GTK_IS_ACCEL_LABEL(child)) {
    // A key value of 0 clears the shortcut, so one removed from the node does not stay on screen.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), 0, static_cast<GdkModifierType>(0));
  }
  if (node.kind == MenuKind::Icon) show_icon(item, node);
}

std::shared_ptr<MenuViews> views_of(AppInner& app, std::string_view label);

// Declared ahead because the two functions call each other: a submenu item fills its own shell,
// whose items may be submenus again.
void fill_shell(const std::shared_ptr<AppInner>& app, const std::string& label, GtkWidget* shell,
                const MenuNode& menu, const std::string& tray);

// Builds one node's widget, and for a submenu everything below it. The result has a floating
// reference, which the menu shell it is put into takes over; the caller must insert it. The node
// needs to be alive only as long as something else holds it, since the widget keeps a weak
// pointer.
GtkWidget* item_widget(const std::shared_ptr<AppInner>& app, const std::string& label,
                       const std::shared_ptr<MenuNode>& node, const std::string& tray) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      break;
    case MenuKind::Icon:
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      // The image menu item is the one whose icon dbusmenu exports to panels.
      item = gtk_image_menu_item_new_with_label(node->text.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      break;
    case MenuKind::Predefined:
      if (node->predefined == PredefinedItem::Separator) {
        item = gtk_separator_menu_item_new();
        break;
      }
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
    default:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  if (GTK_IS_SEPARATOR_MENU_ITEM(item) == FALSE) {
    // Keeps underscores as text: with mnemonics on, "save_as" would lose its underscore and
    // underline the "a".
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
  }
  apply_node(item, *node);
  // Without a window there are no views: the widget is still built, but later changes to the node
  // do not reach it.
  if (auto views = views_of(*app, label)) {
    watch_view(views, *node, item, false);
    views->items[node.get()].push_back(item);
  }
  // Submenus get no activate handler, so opening one sends the page no event.
  if (node->kind == MenuKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    fill_shell(app, label, sub, *node, tray);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  } else if (GTK_IS_SEPARATOR_MENU_ITEM(item) == FALSE) {
    // Connected after apply_node has set the first check state, so building an item is not taken
    // for a pick. The hook is deleted with the connection.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new ItemHook{app, label, node, tray},
        [](gpointer data, GClosure*) { delete static_cast<ItemHook*>(data); }, G_CONNECT_DEFAULT);
  }
  return item;
}

// The menu's items into an empty shell, which then follows the menu.
void fill_shell(const std::shared_ptr<AppInner>& app, const std::string& label, GtkWidget* shell,
                const MenuNode& menu, const std::string& tray) {
  // Appended in the model's order, so a widget's place in the shell equals its node's index in
  // menu.items. menu_items_inserted and menu_item_removed rely on that, so add no extra widgets to
  // a shell.
  for (const auto& node : menu.items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item_widget(app, label, node, tray));
  }
  if (auto views = views_of(*app, label)) {
    watch_view(views, menu, shell, true);
    // The tray id is kept with the shell so that items inserted later report the same tray as
    // those built now.
    views->shells[&menu].push_back({shell, tray});
  }
}

struct EventFree {
  void operator()(GdkEvent* e) const { gdk_event_free(e); }
};

// GTK opens a menu only for an input event, and a page's call is none: a
// button press at the pointer stands in for it.
std::unique_ptr<GdkEvent, EventFree> trigger_event(GdkWindow* window) {
  std::unique_ptr<GdkEvent, EventFree> event(gdk_event_new(GDK_BUTTON_PRESS));
  // May be null on a seat without a pointer; the event then goes out without a device and with its
  // coordinates left at zero.
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  event->button.window = gtk::ref(window).release();  // the event's own, freed with it
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.button = GDK_BUTTON_SECONDARY;
  if (pointer != nullptr) {
    gdk_event_set_device(event.get(), pointer);
    gdk_window_get_device_position_double(window, pointer, &event->button.x, &event->button.y,
                                          nullptr);
    int x = 0;
    int y = 0;
    // Root coordinates are the window's origin plus the position inside it: origin (100, 50) and
    // pointer (20, 30) give (120, 80).
    gdk_window_get_origin(window, &x, &y);
    event->button.x_root = x + event->button.x;
    event->button.y_root = y + event->button.y;
  }
  return event;
}

}  // namespace

// The first pixbuf only borrows the image's bytes; the copy owns its own, so the result may
// outlive the image. Expects tightly packed RGBA with rows of width * 4 bytes, as a 16 pixel wide
// image has rows of 64.
gtk::GObjectPtr<GdkPixbuf> pixbuf_of(const PageImage& image) {
  gtk::GObjectPtr<GdkPixbuf> view(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB,
                                                           TRUE, 8, image.width, image.height,
                                                           image.width * 4, nullptr, nullptr));
  return gtk::GObjectPtr<GdkPixbuf>(gdk_pixbuf_copy(view.get()));
}

// Builds the whole widget tree and returns an owning pointer: sinking the floating reference keeps
// a popup or tray menu alive although no container holds it. Showing a GtkMenu this way shows its
// items only; the menu itself stays hidden until it is popped up.
gtk::GObjectPtr<GtkWidget> menu_widget(const std::shared_ptr<AppInner>& app,
                                       const std::string& label, const MenuNode& menu, bool bar,
                                       const std::string& tray_id) {
  auto shell = gtk::sink(bar ? gtk_menu_bar_new() : gtk_menu_new());
  fill_shell(app, label, shell.get(), menu, tray_id);
  gtk_widget_show_all(shell.get());
  return shell;
}

// Null when the window is gone. Otherwise the resources come back ready for use, with ids pointing
// at the app's table.
PageResources* page_resources(Platform& platform, std::string_view label) {
  auto it = platform.windows.find(label);
  if (it == platform.windows.end() || it->second->window == nullptr) return nullptr;
  PageResources& page = it->second->resources;
  page.ids = &platform.app->resources;
  // Made once and then kept, so all of the page's images draw on the same budget.
  if (!page.images)
    page.images = std::make_shared<ImageBudget>(platform.app->context.page_image_bytes);
  return &page;
}

// Call after the node has been changed: its present values are copied to each widget that shows
// it. A node shown nowhere needs nothing.
void menu_node_changed(const std::shared_ptr<AppInner>& app, std::string_view label,
                       const MenuNode& node) {
  auto views = views_of(*app, label);
  if (!views) return;
  auto it = views->items.find(&node);
  if (it == views->items.end()) return;
  // Walks a copy, since setting a widget runs signal handlers and the list must not change under
  // the loop.
  for (GtkWidget* widget : std::vector<GtkWidget*>(it->second)) apply_node(widget, node);
}

// Call after the model has the new items, as they are read from menu.items. With position 1 and
// count 2, items 1 and 2 are built for each shell and inserted at those same places.
void menu_items_inserted(const std::shared_ptr<AppInner>& app, std::string_view label,
                         const MenuNode& menu, std::size_t position, std::size_t count) {
  auto views = views_of(*app, label);
  if (!views) return;
  auto it = views->shells.find(&menu);
  if (it == views->shells.end()) return;
  const std::string window(label);
  // Copied: building the new widgets adds shells of their own.
  for (const auto& shell : std::vector<MenuViews::Shell>(it->second)) {
    // Also stops at the end of the model, so a count that is too large adds only what exists.
    for (std::size_t i = 0; i < count && position + i < menu.items.size(); ++i) {
      GtkWidget* item = item_widget(app, window, menu.items[position + i], shell.tray);
      gtk_menu_shell_insert(GTK_MENU_SHELL(shell.widget), item, static_cast<gint>(position + i));
      gtk_widget_show_all(item);
    }
  }
}

// The position is the one the item had before it was removed. The widget is found by its place in
// the shell, and menu serves only as a key, so it does not matter that the model has already
// dropped the node.
void menu_item_removed(const std::shared_ptr<AppInner>& app, std::string_view label,
                       const MenuNode& menu, std::size_t position) {
  auto views = views_of(*app, label);
  if (!views) return;
  auto it = views->shells.find(&menu);
  if (it == views->shells.end()) return;
  std::vector<GtkWidget*> gone;
  for (const auto& shell : it->second) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell.widget));
    // Null when the shell has fewer children; that shell is then left as it is.
    if (auto* child = g_list_nth_data(children, static_cast<guint>(position))) {
      gone.push_back(static_cast<GtkWidget*>(child));
    }
    g_list_free(children);
  }
  // Destroyed only after the loop: each destruction runs on_view_destroyed, which edits these same
  // maps and could invalidate the iterator.
  for (GtkWidget* widget : gone) gtk_widget_destroy(widget);
}

// Replaces the window's menu bar, or with a null menu just removes it. The old bar is destroyed
// before bar_menu lets go of the old nodes.
Result<void> set_window_menu(const std::shared_ptr<AppInner>& app, std::string_view label,
                             const std::shared_ptr<MenuNode>& menu) {
  WindowNative* w = window_named(*app, label);
  if (w == nullptr || w->webview == nullptr) return fail("window not found: " + std::string(label));
  PageShown& shown = shown_of(w->resources);
  if (shown.bar) gtk_widget_destroy(shown.bar.get());
  shown.bar.reset();
  shown.bar_menu = menu;
  if (!menu) return {};
  // The view moves into a box once, below the bar.
  GtkWidget* view = GTK_WIDGET(w->webview);
  GtkWidget* box = gtk_widget_get_parent(view);
  // True only the first time. Afterwards the view's parent is the box, which stays even when the
  // bar is removed and is used again for the next one.
  if (box == GTK_WIDGET(w->window)) {
    auto held = gtk::ref(view);  // kept while it has no parent
    gtk_container_remove(GTK_CONTAINER(w->window), view);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The view is packed from the end and the bar from the start, so a bar added later still lands
    // on top.
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), box);
    gtk_widget_show(box);
  }
  shown.bar = menu_widget(app, w->label, *menu, true, "");
  gtk_box_pack_start(GTK_BOX(box), shown.bar.get(), FALSE, FALSE, 0);
  return {};
}

// Opens a context menu at a point in the view, or at the pointer when none is given. It returns
// without waiting for a pick; picks arrive through on_activate.
Result<void> popup_menu(const std::shared_ptr<AppInner>& app, std::string_view label,
                        const std::shared_ptr<MenuNode>& menu,
                        std::optional<std::pair<double, double>> at) {
  WindowNative* w = window_named(*app, label);
  if (w == nullptr || w->webview == nullptr) return fail("window not found: " + std::string(label));
  // Exists only once the widget is realized, and GTK needs it to place the menu.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->webview));
  if (gdk == nullptr) return fail("failed to open the menu: the window is not shown");
  PageShown& shown = shown_of(w->resources);
  // Menus closed since the last popup go now.
  auto closed = std::remove_if(shown.popups.begin(), shown.popups.end(), [](const auto& p) {
    // GTK hides a closed menu but does not destroy it, so a hidden one is finished with. Its entry
    // also releases the menu's nodes.
    if (gtk_widget_get_visible(p.first.get()) != FALSE) return false;
    gtk_widget_destroy(p.first.get());
    return true;
  });
  shown.popups.erase(closed, shown.popups.end());
  // The shared menu is stored beside the widget because the items hold their nodes weakly; without
  // it a pick could find its node gone.
  shown.popups.emplace_back(menu_widget(app, w->label, *menu, false, ""), menu);
  GtkWidget* popup = shown.popups.back().first.get();
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w->webview), nullptr);
  auto trigger = trigger_event(gdk);
  if (at) {
    // The point is relative to the view, with fractions cut off: (10.7, 20.2) becomes a 1x1
    // rectangle at (10, 20), and the menu's top left corner is put there.
    GdkRectangle rect{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger.get());
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger.get());
  }
  return {};
}

void release_page(WindowNative& window) {
  release_all(window.resources);
}

}  // namespace runtime::detail
