/*
 * Opens a checked link by starting the configured opener program. The overload taking the
 * application supplies the opener path and a detached spawn, then defers to the other, which
 * checks, starts and logs. Passing the spawn in keeps that logic independent of how processes are
 * started.
 */
#include "external_link/external_link.hpp"

#include <string>

#include "runtime/log.hpp"

namespace app_lib::external_link {

runtime::Result<void> open_external_link(std::string_view url, const std::filesystem::path& opener,
                                         const Spawn& spawn) {
  if (auto checked = check_external_link(url); !checked) {
    runtime::log::warn(kTarget, "[external-link] command rejected: " + checked.error().message);
    return checked;
  }
  runtime::process::Command command;
  command.program = opener;
  // One argument of its own, with no shell command line in which characters such as & would need
  // quoting.
  command.args = {std::string(url)};
  command.own_process_group = false;
  if (auto started = spawn(command); !started) {
    runtime::log::warn(kTarget, "[external-link] open failed: " + started.error().message);
    // The spawn result carries a process id on success, so only its error is passed on.
    return started.error();
  }
  return {};
}

runtime::Result<void> open_external_link(const runtime::AppHandle& app, std::string_view url) {
  return open_external_link(url, app.config().plugins.shell.opener,
                            [&app](const runtime::process::Command& command) {
                              return runtime::process::spawn_detached(app.async(), command);
                            });
}

}  // namespace app_lib::external_link
