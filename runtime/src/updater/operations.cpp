// The updater's page operations and process.restart. Each updater call runs as
// a blocking task of the async runtime and answers through its own responder.
#include <fmt/format.h>

#include "../bridge.hpp"
#include "../platform.hpp"
#include "check.hpp"
#include "download.hpp"
#include "install.hpp"

namespace runtime::detail {

namespace {

using json = nlohmann::json;
namespace up = updater;

// The verified archive, held until it is installed or released.
struct VerifiedArchive {
  up::StagedFile file;
};

// A blocking task of the async runtime: a transfer or an installation must not
// hold a worker. At the exit the runtime asks it to stop (a transfer ends within
// about a second) and joins it. A task that cannot start is dropped, and its
// responder answers that the call ended without an answer.
template <class Task>
void run_apart(AppInner& app, Task task) {
  (void)app.async->spawn_blocking(std::move(task));
}

// A task body whose allocation failure answers the call instead of ending the
// program (the task itself must not throw).
template <class Body>
void answering(Responder& respond, Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    respond.reject("out of memory");
  } catch (const std::exception& e) {
    respond.reject(e.what());
  }
}

up::Settings settings_of(const AppInner& app) {
  up::Settings s;
  s.endpoints = app.context.plugins.updater.endpoints;
  s.pubkey = app.context.plugins.updater.pubkey;
  s.ca_file = app.context.plugins.updater.ca_file;
  s.current_version = app.context.version;
  if (app.paths.executable) {
    if (auto exe = app.paths.executable()) s.executable = *exe;
  }
  s.os = UPDATER_TARGET_OS;
  s.arch = UPDATER_TARGET_ARCH;
  s.max_download = app.context.plugins.updater.max_download;
  s.max_unpacked = app.context.plugins.updater.max_unpacked;
  return s;
}

// headers and timeout, which every updater call may carry.
Result<up::CallOptions> call_options(const Invoke& invoke) {
  up::CallOptions options;
  if (auto it = invoke.args.find("headers"); it != invoke.args.end()) {
    auto headers = up::parse_headers(*it);
    if (!headers) {
      const std::string& m = headers.error().message;
      // The two HTTP rules answer as themselves; a misshapen value is an argument error.
      if (m == "invalid HTTP header name" || m == "failed to parse header value") return fail(m);
      return fail(invalid_args("headers", invoke.command, m));
    }
    options.headers = std::move(*headers);
  }
  auto timeout = invoke.optional_arg<std::uint64_t>("timeout");
  if (!timeout) return timeout.error();
  if (*timeout) options.timeout = std::chrono::milliseconds(**timeout);
  return options;
}

Result<std::shared_ptr<up::Update>> pending_update(const AppInner& app, const Invoke& invoke,
                                                   std::string_view key) {
  auto rid = invoke.arg<std::uint64_t>(key);
  if (!rid) return rid.error();
  auto update = app.resources.get<up::Update>(invoke.window_label, *rid);
  if (!update) return fail(fmt::format("resource id {} is invalid", *rid));
  return update;
}

up::ProgressSink progress_to(const std::shared_ptr<AppInner>& app, Channel channel) {
  return [handle = AppHandle(app), channel = std::move(channel)](json event) {
    handle.send(channel, event);
  };
}

Result<void> install_file(const up::Settings& settings, const up::Update& update,
                          const up::StagedFile& file) {
  up::InstallOptions options;
  options.executable = settings.executable.filename().string();
  options.limits.max_unpacked = settings.max_unpacked;
  return up::install(up::ArchiveSource{{}, file.fd()}, update.bundle, options, up::real_fs(),
                     up::system_privileged_move(settings.os));
}

void check(const std::shared_ptr<AppInner>& app, Invoke& invoke) {
  auto options = call_options(invoke);
  if (!options) return invoke.reject(options.error().message);
  auto proxy = invoke.optional_arg<std::string>("proxy");
  if (!proxy) return invoke.reject(proxy.error().message);
  options->proxy = *proxy;
  auto target = invoke.optional_arg<std::string>("target");
  if (!target) return invoke.reject(target.error().message);
  options->target = *target;
  run_apart(*app, [app, options = std::move(*options), label = invoke.window_label,
                   respond = std::move(invoke.respond)](std::stop_token stop) mutable {
    options.stop = std::move(stop);
    answering(respond, [&] {
      auto found = up::check(settings_of(*app), options);
      if (!found) return respond.reject(found.error().message);
      if (!*found) return respond.resolve(nullptr);
      auto update = std::make_shared<up::Update>(std::move(**found));
      const std::uint64_t rid = app->resources.add(label, update);
      respond.resolve(up::describe(*update, rid));
    });
  });
}

// download and download_and_install: the archive fetched and verified, then
// kept or installed.
void download(const std::shared_ptr<AppInner>& app, Invoke& invoke, bool then_install) {
  auto update = pending_update(*app, invoke, "rid");
  if (!update) return invoke.reject(update.error().message);
  auto channel = invoke.channel_arg("onEvent");
  if (!channel) return invoke.reject(channel.error().message);
  auto options = call_options(invoke);
  if (!options) return invoke.reject(options.error().message);
  if (auto restart = invoke.optional_arg<bool>("restartAfterInstall"); !restart) {
    return invoke.reject(restart.error().message);
  }
  run_apart(*app, [app, update = std::move(*update), options = std::move(*options),
                   progress = progress_to(app, std::move(*channel)), then_install,
                   label = invoke.window_label,
                   respond = std::move(invoke.respond)](std::stop_token stop) mutable {
    options.stop = std::move(stop);
    answering(respond, [&] {
      const up::Settings settings = settings_of(*app);
      auto file = up::download(*update, options, settings, progress);
      if (!file) return respond.reject(file.error().message);
      if (then_install) {
        if (auto done = install_file(settings, *update, *file); !done) {
          return respond.reject(done.error().message);
        }
        return respond.resolve(nullptr);
      }
      auto kept = std::make_shared<VerifiedArchive>(VerifiedArchive{std::move(*file)});
      respond.resolve(app->resources.add(label, std::move(kept)));
    });
  });
}

void install(const std::shared_ptr<AppInner>& app, Invoke& invoke) {
  auto update = pending_update(*app, invoke, "updateRid");
  if (!update) return invoke.reject(update.error().message);
  auto rid = invoke.arg<std::uint64_t>("bytesRid");
  if (!rid) return invoke.reject(rid.error().message);
  auto bytes = app->resources.get<VerifiedArchive>(invoke.window_label, *rid);
  if (!bytes) return invoke.reject(fmt::format("resource id {} is invalid", *rid));
  if (auto restart = invoke.optional_arg<bool>("restartAfterInstall"); !restart) {
    return invoke.reject(restart.error().message);
  }
  // The bytes are taken: a second install with the same handle finds nothing.
  app->resources.close(invoke.window_label, *rid);
  run_apart(*app, [app, update = std::move(*update), bytes = std::move(bytes),
                   respond = std::move(invoke.respond)](const std::stop_token&) mutable {
    // The moves are short and must not be cut halfway: the exit waits for them.
    answering(respond, [&] {
      auto done = install_file(settings_of(*app), *update, bytes->file);
      bytes.reset();
      if (!done) return respond.reject(done.error().message);
      respond.resolve(nullptr);
    });
  });
}

}  // namespace

void add_updater_operations(OperationTable& t) {
  t["updater.check"] = check;
  t["updater.download"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    download(app, invoke, false);
  };
  t["updater.download_and_install"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    download(app, invoke, true);
  };
  t["updater.install"] = install;
  // No answer comes: the call is held until the process is replaced.
  t["process.restart"] = [](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    if (app->platform) request_restart(app, std::move(invoke.respond));
  };
}

}  // namespace runtime::detail
