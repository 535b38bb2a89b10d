// Runtime operations that touch windows and the event bus.
#include <string>
#include <vector>

#include "../src/bridge.hpp"
#include "gtk_platform.hpp"
#include "window_operation.hpp"

namespace runtime::detail {

namespace {

using json = nlohmann::json;

// Moved out rather than copied: the call needs it no more.
json take_payload(Invoke& invoke) {
  // A call without a payload gives a null json, so the event still goes out, with null as its
  // payload.
  auto it = invoke.args.find("payload");
  // Moving leaves a null under "payload" in the call's arguments, so this can be read only once
  // per call.
  return it != invoke.args.end() ? std::move(*it) : json();
}

// GTK counts in logical pixels and pages are answered in device pixels: 800 by 600 at scale 2
// becomes 1600 by 1200.
json size_of(int w, int h, int scale) {
  return {{"width", w * scale}, {"height", h * scale}};
}

}  // namespace

// Without a label the event goes to every window, otherwise to the one of that name. Windows are
// looked up inside the posted task, so the list is the one that holds when the task runs, not when
// the caller asked.
void emit_event(const std::shared_ptr<AppInner>& app, std::optional<std::string> label,
                std::string event, nlohmann::json payload) {
  // The task owns all it needs: the shared pointer keeps the app alive until then, and the strings
  // and payload are moved in, so nothing refers back to the caller's stack.
  post_to_main(*app->platform, [app, label = std::move(label), event = std::move(event),
                                payload = std::move(payload)] {
    // A copy: delivering answers requests, and nothing of that may change the list under us.
    std::vector<std::shared_ptr<WindowNative>> windows;
    for (const auto& [name, window] : app->platform->windows) {
      // A label that no window has leaves the list empty, and the event is dropped without an
      // error.
      if (!label || *label == name) windows.push_back(window);
    }
    for (const auto& window : windows) deliver_event(app->context.access, *window, event, payload);
  });
}

// The channel names its window by label instead of holding a pointer, so a message for a window
// that has left the map by the time the task runs is quietly dropped.
void send_to_channel(const std::shared_ptr<AppInner>& app, Channel channel,
                     nlohmann::json message) {
  post_to_main(*app->platform, [app, channel = std::move(channel), message = std::move(message)] {
    auto it = app->platform->windows.find(channel.window_label);
    if (it == app->platform->windows.end()) return;
    // A copy of the shared pointer keeps the window alive through the delivery, even if its map
    // entry is erased meanwhile.
    auto window = it->second;
    deliver_message(app->context.access, *window, channel, message);
  });
}

void add_platform_operations(OperationTable& t) {
  add_dialog_operations(t);
  add_webview_operations(t);
  // Listeners belong to the calling document's event link.
  t["event.listen"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error().message);
    auto handler = invoke.arg<std::uint64_t>("handler");
    if (!handler) return invoke.reject(handler.error().message);
    auto it = app->platform->windows.find(invoke.window_label);
    if (it == app->platform->windows.end()) return invoke.reject("window not found");
    // The window alone is not enough: the listener is stored on the link of the frame that called,
    // and without one there is nowhere to keep it.
    FrameLink* link = link_by_id(it->second->links, invoke.frame);
    if (link == nullptr) return invoke.reject("the calling frame has no event link");
    // No separate id is made: handler 7 is answered with 7, and event.unlisten takes that 7 back
    // as its eventId.
    link->listeners[*event].insert(*handler);
    invoke.resolve(*handler);
  };
  // Only malformed arguments are rejected. A window, link, event or id that is already gone counts
  // as removed, so a late or repeated call still resolves.
  t["event.unlisten"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error().message);
    auto id = invoke.arg<std::uint64_t>("eventId");
    if (!id) return invoke.reject(id.error().message);
    auto it = app->platform->windows.find(invoke.window_label);
    FrameLink* link =
        it != app->platform->windows.end() ? link_by_id(it->second->links, invoke.frame) : nullptr;
    if (link != nullptr) {
      // Looked up with find, as indexing would add an empty entry for an event nobody listened to.
      auto found = link->listeners.find(*event);
      if (found != link->listeners.end()) found->second.erase(*id);
    }
    invoke.resolve();
  };
  t["event.emit"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error().message);
    // The sender's own window is among the receivers. Resolving says nothing of whether anyone was
    // listening.
    emit_event(app, std::nullopt, *event, take_payload(invoke));
    invoke.resolve();
  };
  t["event.emit_to"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    auto target = invoke.arg<std::string>("target");
    if (!target) return invoke.reject(target.error().message);
    auto event = invoke.arg<std::string>("event");
    if (!event) return invoke.reject(event.error().message);
    // An unknown target is no error for the caller: emit_event finds no window and the call
    // resolves all the same.
    emit_event(app, *target, *event, take_payload(invoke));
    invoke.resolve();
  };

  // GTK shows any number of top-level windows.
  t["app.supports_multiple_windows"] = [](const std::shared_ptr<AppInner>& /*app*/,
                                          Invoke& invoke) { invoke.resolve(true); };

  // Application-level listeners are the same registrations as the event bus's.
  t["app.register_listener"] = t["event.listen"];
  // This copies the handler as it stands, so it must come after event.unlisten is set; replacing
  // that one later would not change this one.
  t["app.remove_listener"] = t["event.unlisten"];

  // Handlers capture this by value because they stay in the table after this function has
  // returned.
  auto widget = [](WindowNative& w) { return GTK_WIDGET(w.window); };
  t["window.title"] =
      on_window([](WindowNative& w) { return json(gtk_window_get_title(w.window)); });
  // A gboolean is a plain int, so without the comparison the page would get 1 or 0 instead of true
  // or false. The flag is the widget's own: a minimized window still counts as visible.
  t["window.is_visible"] =
      on_window([widget](WindowNative& w) { return json(gtk_widget_get_visible(widget(w)) != 0); });
  t["window.is_focused"] =
      on_window([](WindowNative& w) { return json(gtk_window_is_active(w.window) != 0); });
  t["window.is_maximized"] =
      on_window([](WindowNative& w) { return json(gtk_window_is_maximized(w.window) != 0); });
  t["window.is_decorated"] =
      on_window([](WindowNative& w) { return json(gtk_window_get_decorated(w.window) != 0); });
  t["window.is_resizable"] =
      on_window([](WindowNative& w) { return json(gtk_window_get_resizable(w.window) != 0); });
  t["window.is_closable"] =
      on_window([](WindowNative& w) { return json(gtk_window_get_deletable(w.window) != 0); });
  t["window.scale_factor"] =
      on_window([widget](WindowNative& w) { return json(gtk_widget_get_scale_factor(widget(w))); });
  // Measures the web view and not the window, so whatever else the window holds around it is left
  // out.
  t["window.inner_size"] = on_window([widget](WindowNative& w) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.webview), &a);
    return size_of(a.width, a.height, gtk_widget_get_scale_factor(widget(w)));
  });
  t["window.outer_size"] = on_window([widget](WindowNative& w) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return size_of(width, height, gtk_widget_get_scale_factor(widget(w)));
  });
  // Wayland tells clients no global position, so this goes through in_global_coordinates where the
  // other queries use on_window.
  t["window.outer_position"] = in_global_coordinates([widget](WindowNative& w) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(w.window, &x, &y);
    const int scale = gtk_widget_get_scale_factor(widget(w));
    return json{{"x", x * scale}, {"y", y * scale}};
  });
  // Commands with nothing to report return a null json.
  t["window.show"] = on_window([widget](WindowNative& w) {
    gtk_widget_show(widget(w));
    return json();
  });
  t["window.hide"] = on_window([widget](WindowNative& w) {
    gtk_widget_hide(widget(w));
    return json();
  });
  t["window.set_focus"] = on_window([](WindowNative& w) {
    gtk_window_present(w.window);
    return json();
  });
  t["window.unminimize"] = on_window([](WindowNative& w) {
    gtk_window_deiconify(w.window);
    return json();
  });
  // The state is the one GTK last heard from the window manager, and maximizing is only a request,
  // so two quick calls may both see the same state.
  t["window.internal_toggle_maximize"] = on_window([](WindowNative& w) {
    if (gtk_window_is_maximized(w.window) != 0) {
      gtk_window_unmaximize(w.window);
    } else {
      gtk_window_maximize(w.window);
    }
    return json();
  });
  // Answered first, then carried out: the page that asked may be the one destroyed.
  t["window.close"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    if (WindowNative* w = target_window(app, invoke)) {
      invoke.resolve();
      // The handle is built from the map's shared pointer, as target_window gives only a raw one.
      Window(app->platform->windows.at(w->label)).close();
    }
  };
  t["window.destroy"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    if (WindowNative* w = target_window(app, invoke)) {
      invoke.resolve();
      Window(app->platform->windows.at(w->label)).destroy();
    }
  };
  t["window.get_all_windows"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    // Starts as an array so that having no windows gives an empty list and not null.
    json labels = json::array();
    for (const auto& [label, w] : app->platform->windows) labels.push_back(label);
    invoke.resolve(labels);
  };
  t["webview.get_all_webviews"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    json views = json::array();
    for (const auto& [label, w] : app->platform->windows) {
      // A web view goes by its window's label, so "main" is listed with both fields set to "main";
      // windows without a web view are skipped.
      if (w->webview != nullptr) views.push_back({{"label", label}, {"windowLabel", label}});
    }
    invoke.resolve(views);
  };
}

}  // namespace runtime::detail
