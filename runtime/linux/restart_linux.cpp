// Starting the program again after its orderly exit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gtk_platform.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace runtime {

namespace detail {

void request_restart(const std::shared_ptr<AppInner>& app, Responder held) {
  auto call = std::make_shared<Responder>(std::move(held));
  post_to_main(*app->platform, [app, call] {
    Platform& platform = *app->platform;
    if (platform.exiting) return;
    platform.restart = true;
    platform.restart_call = std::move(*call);
  });
  // The program's exit path runs as for any exit with a code: the backend is
  // stopped and waited for before the loop ends.
  request_exit(app, 0);
}

void restart_if_requested(const std::shared_ptr<AppInner>& app) {
  Platform& platform = *app->platform;
  if (!platform.restart || !platform.exiting || !app->paths.executable) return;
  auto exe = app->paths.executable();
  if (!exe) return;
  std::fflush(nullptr);
  // Nothing of this process's own descriptors reaches the new program but the standard three.
  for (int fd = 3; fd < 65536; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  std::string path = exe->string();
  std::vector<char*> argv{path.data(), nullptr};
  execve(path.c_str(), argv.data(), environ);
  std::fprintf(stderr, "restart failed: %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace detail

}  // namespace runtime
