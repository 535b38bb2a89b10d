// Starting the program again after its orderly exit, and the updater's
// commands that run to their end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../src/updater/install.hpp"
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

namespace updater {

Result<int> run_and_wait(const std::vector<std::string>& args) {
  if (args.empty()) return fail("no command to run");
  std::vector<std::string> owned = args;  // posix_spawn takes writable strings
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    return fail(args[0] + ": " + std::strerror(spawned) + " (os error " + std::to_string(spawned) +
                ")");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waiting failed: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace updater

}  // namespace runtime
