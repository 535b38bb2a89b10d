// Linked into test builds only. When RUNTIME_TESTKIT_SOCKET names a path, the
// program listens there for end-to-end tests: each line is a JSON request
// {"label": "main", "js": "<async function body>"} (or {"open_window": {"label",
// "title", "url"}}, {"channel_send": {"id", "message"}}, {"links": "<label>"}
// for the number of event links a window holds, {"window_state": "<label>"}, or
// {"snapshot": {"label", "path"}} for a PNG of what the webview shows)
// answered with one line
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
// A page hands the testkit a Channel by passing it as the argument
// `testkitChannel` of any call the bridge allows. With
// RUNTIME_TESTKIT_FREE_NAVIGATION set, windows may show any top-level page, so
// that tests can show what the bridge refuses by itself.
#include <gio/gunixsocketaddress.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "../linux/glib_error.hpp"
#include "../linux/gtk_platform.hpp"

namespace runtime::detail {

namespace {

struct Connection {
  std::weak_ptr<AppInner> app;
  gtk::GObjectPtr<GSocketConnection> socket;
  gtk::GObjectPtr<GDataInputStream> in;
};

void read_next(Connection* c);

// Channels handed over by pages, by id (main thread only).
std::map<std::uint64_t, Channel>& channels() {
  static std::map<std::uint64_t, Channel> table;
  return table;
}

void on_call(const std::shared_ptr<AppInner>& /*app*/, const Invoke& invoke) {
  if (!invoke.args.contains("testkitChannel")) return;
  if (auto channel = invoke.channel_arg("testkitChannel")) channels()[channel->id] = *channel;
}

void close_connection(Connection* c) {
  delete c;
}

void reply(Connection* c, const nlohmann::json& answer) {
  std::string line = answer.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket.get()));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  read_next(c);
}

void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gtk::GErrorPtr error;
  const gtk::GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, gtk::out(error)));
  if (!value) return reply(c, {{"ok", false}, {"error", gtk::glib_error(error.get()).message}});
  nlohmann::json answer{{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value.get())) {
    gtk::GCharPtr text(jsc_value_to_json(value.get(), 0));
    if (text) answer["value"] = nlohmann::json::parse(text.get(), nullptr, false);
  }
  reply(c, answer);
}

struct Snapshot {
  Connection* connection;
  std::string path;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
  gtk::GErrorPtr error;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, gtk::out(error));
  if (surface == nullptr) {
    return reply(snapshot->connection,
                 {{"ok", false}, {"error", gtk::glib_error(error.get()).message}});
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, snapshot->path.c_str());
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    return reply(snapshot->connection, {{"ok", false}, {"error", cairo_status_to_string(written)}});
  }
  reply(snapshot->connection, {{"ok", true}, {"value", {{"width", width}, {"height", height}}}});
}

void on_line(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  gtk::GCharPtr line(
      g_data_input_stream_read_line_finish_utf8(c->in.get(), result, &length, nullptr));
  auto app = c->app.lock();
  if (!line || !app) return close_connection(c);
  auto request = nlohmann::json::parse(line.get(), nullptr, false);
  if (request.is_object() && request.contains("open_window")) {
    // A further window, made through the runtime as the program would.
    const auto& spec = request["open_window"];
    WindowConfig config;
    config.label = spec.value("label", "other");
    config.title = spec.value("title", config.label);
    config.url = spec.value("url", "index.html");
    auto created = create_window(app, config);
    return reply(c, created ? nlohmann::json{{"ok", true}, {"value", nullptr}}
                            : nlohmann::json{{"ok", false}, {"error", created.error().message}});
  }
  if (request.is_object() && request.contains("channel_send")) {
    // A Channel no page handed over goes nowhere, as a guessed one would.
    const auto& spec = request["channel_send"];
    const auto id = spec.value("id", std::uint64_t{0});
    auto known = channels().find(id);
    Channel channel =
        known != channels().end() ? known->second : Channel{spec.value("label", "main"), 0, id};
    AppHandle(app).send(channel, spec.value("message", nlohmann::json()));
    return reply(c, {{"ok", true}, {"value", nullptr}});
  }
  if (request.is_object() && request.contains("links")) {
    auto it = app->platform->windows.find(request.value("links", "main"));
    if (it == app->platform->windows.end())
      return reply(c, {{"ok", false}, {"error", "no such window"}});
    return reply(c, {{"ok", true}, {"value", it->second->links.links.size()}});
  }
  if (request.is_object() && request.contains("snapshot")) {
    // What the webview shows, drawn by the engine itself into a PNG file.
    const auto& spec = request["snapshot"];
    auto it = app->platform->windows.find(spec.value("label", "main"));
    if (it == app->platform->windows.end() || it->second->webview == nullptr)
      return reply(c, {{"ok", false}, {"error", "no such window"}});
    webkit_web_view_get_snapshot(it->second->webview, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot_done,
                                 new Snapshot{c, spec.value("path", "")});
    return;
  }
  if (request.is_object() && request.contains("window_state")) {
    // What GTK knows of a window: on Wayland no client sees another's windows,
    // so the tests ask the program, through its main loop.
    auto it = app->platform->windows.find(request.value("window_state", "main"));
    if (it == app->platform->windows.end() || it->second->window == nullptr)
      return reply(c, {{"ok", false}, {"error", "no such window"}});
    GtkWindow* window = it->second->window;
    // A window made again under the same label is another window: each gets a
    // number of its own when first asked about.
    static std::uint64_t last_id = 0;
    auto id = reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(window), "testkit-id"));
    if (id == 0) {
      id = ++last_id;
      g_object_set_data(G_OBJECT(window), "testkit-id", reinterpret_cast<gpointer>(id));
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    return reply(c, {{"ok", true},
                     {"value",
                      {{"id", id},
                       {"title", gtk_window_get_title(window)},
                       {"width", width},
                       {"height", height},
                       {"mapped", gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE},
                       {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
                       {"focused", gtk_window_is_active(window) != FALSE},
                       {"scale", gtk_widget_get_scale_factor(GTK_WIDGET(window))}}}});
  }
  if (!request.is_object() || !request["js"].is_string()) {
    return reply(c, {{"ok", false}, {"error", "bad request"}});
  }
  std::string label = request.value("label", "main");
  auto it = app->platform->windows.find(label);
  if (it == app->platform->windows.end() || it->second->webview == nullptr) {
    return reply(c, {{"ok", false}, {"error", "no such window: " + label}});
  }
  std::string body = request["js"].get<std::string>();
  webkit_web_view_call_async_javascript_function(it->second->webview, body.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_js_done, c);
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in.get(), G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_incoming(GSocketService* /*service*/, GSocketConnection* socket, GObject* /*source*/,
                     gpointer data) {
  auto* c = new Connection;
  c->app = *static_cast<std::weak_ptr<AppInner>*>(data);
  c->socket = gtk::ref(socket);
  c->in.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
  read_next(c);
  return TRUE;
}

void start(const std::shared_ptr<AppInner>& app, WindowNative& window) {
  if (std::getenv("RUNTIME_TESTKIT_FREE_NAVIGATION") != nullptr) window.navigation_guard = false;
  static bool started = false;
  const char* path = std::getenv("RUNTIME_TESTKIT_SOCKET");
  if (started || path == nullptr) return;
  started = true;
  // The service listens for the rest of the run.
  GSocketService* service = g_socket_service_new();
  const gtk::GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path));
  gtk::GErrorPtr error;
  if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr,
                                    gtk::out(error)) == FALSE) {
    g_warning("testkit: cannot listen on %s: %s", path,
              gtk::glib_error(error.get()).message.c_str());
  }
  auto* weak = new std::weak_ptr<AppInner>(app);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), weak);
  g_socket_service_start(service);
}

const bool registered = [] {
  set_view_created_hook(start);
  set_call_hook(on_call);
  return true;
}();

}  // namespace

}  // namespace runtime::detail
