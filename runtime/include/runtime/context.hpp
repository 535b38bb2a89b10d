#pragma once
// The immutable configuration context the application is built from.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/assets.hpp"

namespace runtime {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // relative: an embedded asset
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool devtools = false;
  // Development: the web inspector opens with the window (needs devtools).
  bool open_inspector = false;
  // Development: the pages' console messages go to the log at Debug level.
  bool console_to_log = false;
};

struct Image {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
  // The same picture as a PNG file, when the caller has one: saves encoding it
  // where a file is wanted.
  std::span<const std::uint8_t> png;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The certificate authorities the endpoints are checked against; empty: the system's.
  std::string ca_file;
  // The largest archive downloaded, and the most its files may unpack to.
  std::uint64_t max_download = std::uint64_t{1} << 30U;
  std::uint64_t max_unpacked = std::uint64_t{4} << 30U;
};

struct ShellSettings {
  // The program that opens a link in the user's default application; it gets
  // the link as its only argument.
  std::string opener;
};

struct PluginSettings {
  UpdaterSettings updater;
  ShellSettings shell;
};

// The names the runtime's pages and wire format use. The program compiles them
// in; the runtime has none of its own.
struct Names {
  std::string asset_scheme;       // embedded assets: <asset_scheme>://app/<path>
  std::string bridge_scheme;      // the page bridge: <bridge_scheme>://localhost/<command>
  std::string local_file_scheme;  // the local-file endpoint (not served)
  std::string shell_object;       // the window property that holds the shell object
  std::string link_header;        // the request header naming a frame's event link
  std::string frame_header;       // the request header naming a document's place
  std::string channel_key;        // the key a Channel is serialised under
  std::string menu_event;         // the event a page's menu item is reported with
  std::string page_log;           // the script message handler pages write to the log by
};

// Which pages may call what: a call is allowed when its window label matches
// the window pattern and its frame origin is the embedded origin (local) or
// matches the remote pattern.
struct AccessPolicy {
  struct Permission {
    std::string id;
    std::vector<std::string> commands;
  };
  std::vector<Permission> permissions;          // the program's own commands
  std::vector<std::string> runtime_operations;  // "group.operation"
  std::string window_pattern;                   // glob: "*" matches any run
  std::string local_origin;                     // app_origin(names); empty: no embedded pages
  std::string remote_pattern;                   // "http://127.0.0.1:*"; empty: no remote pages
  // Remote pages are trusted only while a socket of the running user serves
  // them (runtime/sockets.hpp): whoever can listen on a loopback port is not.
  bool remote_served_by_user = false;
};

struct Context {
  Names names;
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // Content-Security-Policy header for embedded HTML
  assets::AssetSet assets;
  Image default_window_icon;
  // The pixels all of a page's live images may hold (the program sets its own bound).
  std::uint64_t page_image_bytes = std::uint64_t{512} << 20U;
  PluginSettings plugins;
  AccessPolicy access;
};

}  // namespace runtime
