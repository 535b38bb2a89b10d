#pragma once
// The platform contract: everything a backend (runtime/linux/, one folder per
// operating system, chosen by CMake) provides to the portable runtime and to
// the program. A backend defines each function below and the types it keeps
// opaque (Platform, WindowNative, process::Child::State); nothing else of it
// is reached from the core (only the test builds' testkit and the benchmarks
// look inside).
// docs/porting.md says what the Linux backend does for each entry and what a
// macOS backend would use.
//
// Threads: "main" is the thread that built the application and runs its event
// loop; only it touches the toolkit, the window list and the web views. "Any"
// means any thread, the main one included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_inner.hpp"
#include "bridge.hpp"
#include "page_resources.hpp"
#include "path_operations.hpp"
#include "runtime/file.hpp"
#include "runtime/paths.hpp"
#include "runtime/platform_info.hpp"
#include "runtime/process.hpp"
#include "runtime/result.hpp"
#include "runtime/sockets.hpp"
#include "runtime/thread.hpp"
#include "runtime/tray.hpp"
#include "runtime/window.hpp"

namespace runtime::detail {

// ---------------------------------------------------------------------------
// The event loop.

// Main, once, from Builder::build: the backend's state for one application,
// before any window exists.
std::shared_ptr<Platform> make_platform(AppInner& app);
// Main: runs the event loop until the exit and returns the exit status; without
// a display, "Failed to setup app: cannot open a display: ..." and 1. At the
// first start it creates the configured windows, then runs the setup hook, then
// emits Ready; a later start of the program reaches the running instance as
// Reopen. A destroyed last window is ExitRequested without a code, which the
// handler may prevent; the end of the loop is Exit.
int run_loop(const std::shared_ptr<AppInner>& app);
// Any: fn runs on the main thread, soon, in the order of the posts.
void post_to_main(Platform& platform, std::function<void()> fn);
// Any: ExitRequested with the code on the main thread; unless it is prevented,
// every window is destroyed and run_loop returns the code.
void request_exit(const std::shared_ptr<AppInner>& app, int code);
// Any: the exit has begun. A later start of the program no longer reaches
// this instance: it waits for this one's end (a few seconds at most) and then
// starts on its own. request_exit does it too, once its exit is not prevented.
void release_single_instance(const std::shared_ptr<AppInner>& app);
// Any: the orderly exit with code 0 (ExitRequested with the code, as for
// request_exit); once the loop has ended, the program starts again from the
// executable it started from. The call that asked is held until then.
void request_restart(const std::shared_ptr<AppInner>& app, Responder held);
// Main, from run_loop after the loop has ended: the restart, if one was asked for.
void restart_if_requested(const std::shared_ptr<AppInner>& app);

// ---------------------------------------------------------------------------
// Windows and their web views.

// Main: the window list belongs to the event loop.
std::optional<Window> find_window(Platform& platform, std::string_view label);
// Main: makes a configured window again after it was destroyed, on its start page.
Result<Window> recreate_window(const std::shared_ptr<AppInner>& app, std::string_view label);

// What runtime::Window does to its window.
enum class WindowAction : std::uint8_t { Show, Hide, Focus, Minimize, Unminimize, Close, Destroy };
// Any: carried to the main thread; nothing happens once the window is gone.
// Close is a close request, as the window manager's; Destroy skips it.
void window_act(const std::shared_ptr<WindowNative>& window, WindowAction action);
// Main.
bool window_visible(const WindowNative& window);
// Any: a window keeps its label for life.
const std::string& window_label(const WindowNative& window);

// Any: delivered on the main thread to the event links that listen, of every
// window or of the one labelled, while the window's top-level page is an
// application page.
void emit_event(const std::shared_ptr<AppInner>& app, std::optional<std::string> label,
                std::string event, nlohmann::json payload);
void send_to_channel(const std::shared_ptr<AppInner>& app, Channel channel, nlohmann::json message);

// Any, once, while the operation table is built: the operations only the
// platform can carry out (window, webview, dialog, event). They run on the main
// thread, after the access check, and answer through the call's responder,
// now or later.
void add_platform_operations(OperationTable& table);

// The page bridge itself has no entry here: the backend registers its schemes
// and injects the script of bridge_script.hpp when it makes a web view,
// identifies each call's window and calling frame's origin from the engine,
// hands the call to handle_call (bridge.hpp) on the main thread, and gives the
// engine the records of scheme_responses.hpp as they are.

// ---------------------------------------------------------------------------
// The tray.

// What a menu item handle points at: shared by the handles and by the menu the
// platform shows.
struct MenuItemRecord {
  MenuItemRecord(std::string item_id, std::string item_text, bool item_enabled)
      : id(std::move(item_id)), enabled(item_enabled), text(std::move(item_text)) {}

  const std::string id;
  const bool enabled;

  std::mutex mutex;
  std::string text;  // guarded by mutex
  // Set by the platform while the item is shown; called after a change,
  // outside the lock, on the thread that made it. Guarded by mutex.
  std::function<void()> on_text_changed;
};

// Any: whether a menu of this platform can show the text.
Result<void> check_menu_text(std::string_view text);

// ---------------------------------------------------------------------------
// What pages make: images, menus, tray icons (page_resources.hpp).

// Main: the resource table of a window's top-level page; null when there is
// no such window. The backend empties it when a new top-level document
// commits, when the web process ends and when the window goes.
PageResources* page_resources(Platform& platform, std::string_view label);
// Any: decodes PNG, JPEG, ICO or SVG; an image over max_image_pixels is
// refused from its header, before its pixels are allocated.
// With a budget, the image's share is reserved from its header, and refused
// there when it would pass the budget.
Result<PageImage> decode_image(std::string_view bytes,
                               const std::shared_ptr<ImageBudget>& budget = nullptr);
Result<PageImage> load_image_file(const std::string& path,
                                  const std::shared_ptr<ImageBudget>& budget = nullptr);
// Main: a change of the page's menus; every place that shows them follows,
// only in the widgets that show what changed. The node's own fields (text,
// state, accelerator, icon):
void menu_node_changed(const std::shared_ptr<AppInner>& app, std::string_view label,
                       const MenuNode& node);
// Items put into a menu at a position, or taken out of one.
void menu_items_inserted(const std::shared_ptr<AppInner>& app, std::string_view label,
                         const MenuNode& menu, std::size_t position, std::size_t count);
void menu_item_removed(const std::shared_ptr<AppInner>& app, std::string_view label,
                       const MenuNode& menu, std::size_t position);
// Main: opens the menu at the pointer, or at a point of the window's view.
Result<void> popup_menu(const std::shared_ptr<AppInner>& app, std::string_view label,
                        const std::shared_ptr<MenuNode>& menu,
                        std::optional<std::pair<double, double>> at);
// Main: shows the menu as the window's menu bar; null takes the bar away.
Result<void> set_window_menu(const std::shared_ptr<AppInner>& app, std::string_view label,
                             const std::shared_ptr<MenuNode>& menu);
// Main: shows the tray icon as its record says, making it the first time; the
// icon goes with the record's `native`.
Result<void> show_page_tray(const std::shared_ptr<AppInner>& app, std::string_view label,
                            PageTray& tray);
// Main: whether a tray icon of the program's own, or of any window's page, has this id.
bool tray_id_in_use(Platform& platform, std::string_view id);

}  // namespace runtime::detail

// The public headers' declarations of what the backend defines are repeated
// from here on, so that the compiler holds both to one signature.
// NOLINTBEGIN(readability-redundant-declaration)

// Main, with a running event loop: tray::build_icon (runtime/tray.hpp). The
// icon lives until the application ends; menu events and icon events arrive
// on the main thread.
namespace runtime::tray {
Result<std::string> build_icon(const AppHandle& app, IconSpec spec);
void hide_to_tray(const AppHandle& app, const Window& window);
}  // namespace runtime::tray

// ---------------------------------------------------------------------------
// Logging.

namespace runtime::platform {

// Any, more than once: sends the platform libraries' own messages through the
// logger; until it is installed, their warnings and errors go to standard
// error and the rest is dropped.
void route_platform_logs();

}  // namespace runtime::platform

// ---------------------------------------------------------------------------
// Paths.

namespace runtime {

// Any (runtime/paths.hpp): the resource folder beside the executable
// (Contents/Resources beside Contents/MacOS), the user's log folder and the web
// view's data folder for the identifier. Each function may be called from any
// thread; it computes, it creates nothing.
Paths platform_paths(const std::string& identifier);

}  // namespace runtime

namespace runtime::detail::path_ops {

// Any: the platform's answer for the user's folders (not Log or Resource); an
// unset special folder is an error, not a guess.
Result<std::filesystem::path> user_directory(Directory directory);

}  // namespace runtime::detail::path_ops

// ---------------------------------------------------------------------------
// Sockets (runtime/sockets.hpp).

namespace runtime::sockets {

// Any: the owner of the listening TCP sockets that would take a connection to
// ip:port, against the process's effective user. The core's listen_table.hpp
// reads the kernel's table as Linux prints it and picks the sockets.
Owner listener_owner(std::string_view ip, std::uint16_t port);

}  // namespace runtime::sockets

// What the backend is built on (runtime/platform_info.hpp).

namespace runtime {

// Any: the toolkit's and the web engine's versions, as loaded.
std::string library_versions();

}  // namespace runtime

// ---------------------------------------------------------------------------
// Threads, processes and files (runtime/thread.hpp, process.hpp, file.hpp).

namespace runtime {

// Any: runs fn on a new thread with that stack size and waits for it.
Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace runtime

namespace runtime::process {

// Any. The child gets its three pipes and no other descriptor, every signal at
// its default, and (own_process_group) a group of its own. Its output, cut by
// the core's LineSplitter (line_splitter.hpp), and its exit reach the stream's
// EventQueue (event_queue.hpp) from an I/O thread that is a blocking task of the
// runtime (its shutdown ends the stream); the backend defines Child (its State,
// moves, pid).
Result<Spawned> spawn(AsyncRuntime& runtime, const Command& command);
// Any: a program on its own, in a session of its own, reaped by the runtime's timer.
Result<std::uint32_t> spawn_detached(AsyncRuntime& runtime, const Command& command);
// Any: SIGKILL to the child, or its group, unless it has been reaped, and to
// what it started outside the group.
Result<void> kill(Child&& child);
// Any: runs the command with this process's standard streams and, as spawn's
// children, no other descriptor and every signal at its default; waits for its
// end: the exit status, or 128 + the signal that ended it.
Result<int> run_and_wait(const Command& command);

}  // namespace runtime::process

// NOLINTEND(readability-redundant-declaration)

// runtime::file::File (runtime/file.hpp): create, write_all, its moves and its
// destructor, on an operating-system file handle; one thread at a time per File.
