// The event loop on GtkApplication: ready, reopen, exit requests and the exit.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gtk_platform.hpp"

namespace runtime::detail {

namespace {

struct LoopData {
  std::shared_ptr<AppInner> app;
};

void on_activate(GtkApplication* /*gtk_app*/, gpointer data) {
  auto& app = static_cast<LoopData*>(data)->app;
  Platform& platform = *app->platform;
  if (platform.started) {
    // A second start of the program reaches the running instance here.
    RunEvent reopen{RunEvent::Kind::Reopen, std::nullopt};
    emit_run_event(app, reopen);
    return;
  }
  platform.started = true;
  // The windows' WM_CLASS carries the application identifier, as the desktop
  // entry's StartupWMClass does; GDK would derive it from the program name.
  // GTK is initialised by now, and resets the class until it is.
  gdk_set_program_class(app->context.identifier.c_str());
  // The loop must outlive its windows: an exit without a code can be prevented.
  g_application_hold(G_APPLICATION(platform.gtk_app.get()));

  auto fail_setup = [&](const Error& error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.message.c_str());
    std::fflush(stderr);
    platform.exit_code = 1;
    platform.exiting = true;
    g_application_quit(G_APPLICATION(platform.gtk_app.get()));
  };
  if (auto created = create_windows(app); !created) return fail_setup(created.error());
  if (app->setup) {
    if (auto r = app->setup(AppHandle(app)); !r) return fail_setup(r.error());
  }
  report_sandbox(platform.sandbox_note);
  RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
  emit_run_event(app, ready);
}

// What was tried, for the one line a start without a display prints.
std::string display_failure() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_x11 = x11 != nullptr && *x11 != '\0';
  const bool has_wayland = wayland != nullptr && *wayland != '\0';
  if (!has_x11 && !has_wayland) {
    return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  std::string tried;
  if (has_wayland) tried = std::string("WAYLAND_DISPLAY=") + wayland;
  if (has_x11) tried += (tried.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
  return "cannot open a display: " + tried;
}

// The signals by which a session ends a program reach it as EndRequested.
gboolean on_end_signal(gpointer data) {
  auto& app = static_cast<LoopData*>(data)->app;
  RunEvent end{RunEvent::Kind::EndRequested, std::nullopt};
  emit_run_event(app, end);
  if (!end.prevent_exit) request_exit(app, 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void emit_run_event(const std::shared_ptr<AppInner>& app, RunEvent& event) {
  if (app->on_run_event) app->on_run_event(AppHandle(app), event);
}

std::shared_ptr<Platform> make_platform(AppInner& app) {
  // A closed standard output must be a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // From here on GTK and WebKit speak only through the logger.
  platform::route_platform_logs();
  auto platform = std::make_shared<Platform>();
  platform->app = &app;
  platform->sandbox_probe = start_sandbox_probe();
  return platform;
}

void post_to_main(Platform& /*platform*/, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::optional<Window> find_window(Platform& platform, std::string_view label) {
  auto it = platform.windows.find(label);
  if (it == platform.windows.end()) return std::nullopt;
  return Window(it->second);
}

void request_exit(const std::shared_ptr<AppInner>& app, int code) {
  post_to_main(*app->platform, [app, code] {
    Platform& platform = *app->platform;
    if (platform.exiting) return;
    RunEvent event{RunEvent::Kind::ExitRequested, code};
    emit_run_event(app, event);
    if (event.prevent_exit) return;
    platform.exiting = true;
    platform.exit_code = code;
    release_instance(platform, app->context.identifier);
    // Each destroy runs the window's handler, which erases it from the map:
    // walk a copy.
    std::vector<std::shared_ptr<WindowNative>> windows;
    windows.reserve(platform.windows.size());
    for (const auto& [label, window] : platform.windows) windows.push_back(window);
    for (const auto& window : windows) {
      if (window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    g_application_quit(G_APPLICATION(platform.gtk_app.get()));
  });
}

int run_loop(const std::shared_ptr<AppInner>& app) {
  // The program name is the application identifier: a Wayland compositor finds
  // the desktop entry, and with it the icon and the name, by the app id, which
  // GTK takes from the program name.
  g_set_prgname(app->context.identifier.c_str());
  // No window can be made; GtkApplication would end the process with a bare
  // warning. Checked before the instance takes its name on the bus.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "Failed to setup app: %s\n", display_failure().c_str());
    std::fflush(stderr);
    return 1;
  }
  Platform& platform = *app->platform;
  platform.self = app;
  const std::string& identifier = app->context.identifier;
  LoopData data{app};
  std::vector<guint> end_signals;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    end_signals.push_back(g_unix_signal_add(signal, on_end_signal, &data));
  }
  int status = 0;
  for (bool again = true; again;) {
    Instance instance = start_instance(identifier);
    platform.gtk_app = std::move(instance.gtk_app);
    g_signal_connect(platform.gtk_app.get(), "activate", G_CALLBACK(on_activate), &data);
    status = g_application_run(G_APPLICATION(platform.gtk_app.get()), 0, nullptr);
    // A start handed to an instance on its way out would be lost: once that
    // one has ended, this start runs on its own, once.
    again = !platform.started && !instance.remote_owner.empty() &&
            reached_a_leaving_instance(identifier, instance.remote_owner);
    if (again) {
      wait_for_leaving_instance(identifier);
      platform.gtk_app.reset();
      instance.remote_owner.clear();
    }
  }
  for (const guint source : end_signals) g_source_remove(source);
  // A second start hands over to the running instance and made no web view:
  // its probe is let to end, so that nothing it started outlives the process.
  if (platform.sandbox_probe.valid()) platform.sandbox_probe.wait();
  if (platform.exiting) {
    RunEvent exit{RunEvent::Kind::Exit, platform.exit_code};
    emit_run_event(app, exit);
    status = platform.exit_code;
  }
  if (platform.link_sweep != 0) g_source_remove(platform.link_sweep);
  platform.link_sweep = 0;
  platform.gtk_app.reset();
  restart_if_requested(app);
  return status;
}

void release_single_instance(const std::shared_ptr<AppInner>& app) {
  post_to_main(*app->platform,
               [app] { release_instance(*app->platform, app->context.identifier); });
}

}  // namespace runtime::detail
