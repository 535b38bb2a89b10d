// The floor for the bridge benchmark: a bare GTK + WebKitGTK window whose page
// (floor://app/) posts to a custom scheme (floor-ipc://) that answers with the
// posted body at once, with the same headers the program's bridge sends. The
// driver controls it like the program's test control socket, over stdin and
// stdout: each line {"js": "<async function body>"} runs in the page and is
// answered with one line {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Runs a strict request-reply loop on the GTK main loop while the same process serves both custom
// schemes. A line read from stdin starts a script in the page, its completion writes the reply,
// and only then is the next line requested, so one command is in flight at a time. A Control,
// passed as the callback data, carries the view and the input through that cycle. The scheme
// handlers share no state with it and both answer through one helper. End of input, a failed write
// or closing the window ends the main loop.
constexpr const char* page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Echo WebView</title></head>
<body><p>floor</p></body></html>
)";

struct Control {
  WebKitWebView* view = nullptr;
  GDataInputStream* in = nullptr;
};

// Reads synchronously until end of stream; a read error also ends the loop and keeps what came
// before it. A null stream, as for a request without a body, gives empty bytes. The caller owns
// the result.
GBytes* read_all(GInputStream* stream) {
  GByteArray* out = g_byte_array_new();
  if (stream != nullptr) {
    guint8 chunk[16384];
    for (;;) {
      gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
      if (n <= 0) break;
      g_byte_array_append(out, chunk, static_cast<guint>(n));
    }
  }
  return g_byte_array_free_to_bytes(out);
}

// Borrows the body: the memory stream holds its own reference, so callers may drop theirs on
// return. A null origin leaves the CORS header out.
void answer(WebKitURISchemeRequest* request, GBytes* body, const char* type, const char* origin) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin != nullptr)
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not freed below, unlike the response
  // and stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page(WebKitURISchemeRequest* request, gpointer /*data*/) {
  GBytes* body = g_bytes_new_static(page, strlen(page));
  answer(request, body, "text/html", nullptr);
  g_bytes_unref(body);
}

void on_echo(WebKitURISchemeRequest* request, gpointer /*data*/) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // This string belongs to the request's headers, so it must be used before the request is
  // finished.
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  GBytes* body = read_all(stream);
  if (stream != nullptr) g_object_unref(stream);
  answer(request, body, "application/json", origin != nullptr ? origin : "*");
  g_bytes_unref(body);
}

void read_next(Control* c);

void reply(Control* c, const nlohmann::json& value) {
  // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped, so
  // the reply stays one line.
  const std::string line =
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // A pipe may take part of the line: if 6 of 10 bytes go out, the next pass offers the
    // remaining 4.
    ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return gtk_main_quit();
    done += static_cast<size_t>(n);
  }
  read_next(c);
}

void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Control*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    reply(c, {{"ok", false}, {"error", error != nullptr ? error->message : "failed"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  // The value starts as null because undefined has no JSON form; a body of "return 1 + 1" replaces
  // it with 2.
  nlohmann::json out{{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text != nullptr) out["value"] = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  reply(c, out);
}

void on_line(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Control*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(c->in, result, &length, nullptr);
  if (line == nullptr) return gtk_main_quit();  // the driver has gone
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // gets the "bad request" reply.
  auto request = nlohmann::json::parse(line, nullptr, false);
  g_free(line);
  // The object test must come first, since indexing an array or number by key throws. A missing
  // "js" reads as null and is refused too.
  if (!request.is_object() || !request["js"].is_string()) {
    return reply(c, {{"ok", false}, {"error", "bad request"}});
  }
  const std::string body = request["js"].get<std::string>();
  webkit_web_view_call_async_javascript_function(c->view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_js_done, c);
}

void read_next(Control* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  // Handlers and security flags are set before the page is loaded, which already depends on them.
  webkit_web_context_register_uri_scheme(context, "floor", on_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "floor-ipc", on_echo, nullptr, nullptr);
  // Both schemes of the same kind as the program's: secure and CORS-enabled.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"floor", "floor-ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Echo WebView");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GInputStream* stdin_stream = g_unix_input_stream_new(STDIN_FILENO, FALSE);
  // Callbacks keep a pointer to this local, which is valid because they run inside gtk_main,
  // before main returns.
  Control control{WEBKIT_WEB_VIEW(view), g_data_input_stream_new(stdin_stream)};
  g_object_unref(stdin_stream);
  read_next(&control);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(control.in);
  return 0;
}
