#include "web_sandbox.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "../src/os_error.hpp"
#include "glib_error.hpp"
#include "gobject_ptr.hpp"
#include "runtime/log.hpp"
#include "runtime/unique_fd.hpp"

namespace runtime::detail {

namespace {

constexpr std::string_view kLogTarget = "runtime::sandbox";

// Where Debian's WebKitGTK starts them from; it looks nowhere else.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// A seccomp program that lets every call through: what matters is that
// bubblewrap can install one, as it installs the engine's.
Result<UniqueFd> allow_all_filter() {
  UniqueFd fd(::memfd_create("runtime-sandbox-probe", MFD_CLOEXEC));
  if (!fd) return fail("no memory file for the probe's filter: " + platform::os_error(errno));
  const std::array<sock_filter, 1> program{{BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}};
  if (::write(fd.get(), program.data(), sizeof(program)) != sizeof(program) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail("the probe's filter could not be written: " + platform::os_error(errno));
  }
  return fd;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// The C library's locale folders outside the system's, which the sandbox does
// not show: without them the web process falls back to "C", and pages get
// another language than the program's.
void allow_locales(WebKitWebContext* context) {
  const char* paths = g_getenv("LOCPATH");
  if (paths == nullptr) return;
  std::string_view rest(paths);
  while (!rest.empty()) {
    const std::string_view one = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), one.size() + 1));
    if (one.starts_with('/') && one.size() > 1) {
      webkit_web_context_add_path_to_sandbox(context, std::string(one).c_str(), TRUE);
    }
  }
}

// The session bus's socket files, from its address ("unix:path=/run/user/1000/bus;...").
std::vector<std::string> bus_socket_paths(std::string_view address) {
  std::vector<std::string> paths;
  while (!address.empty()) {
    const std::string_view entry = address.substr(0, address.find(';'));
    address.remove_prefix(std::min(address.size(), entry.size() + 1));
    if (!entry.starts_with("unix:")) continue;
    std::string_view keys = entry.substr(5);
    while (!keys.empty()) {
      const std::string_view pair = keys.substr(0, keys.find(','));
      keys.remove_prefix(std::min(keys.size(), pair.size() + 1));
      if (!pair.starts_with("path=")) continue;
      const gtk::GCharPtr path(g_uri_unescape_string(std::string(pair.substr(5)).c_str(), nullptr));
      if (path) paths.emplace_back(path.get());
    }
  }
  return paths;
}

}  // namespace

std::optional<std::string> sandbox_unusable() {
  for (const char* program : {kBubblewrap, kDbusProxy}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + ": " + platform::os_error(errno);
    }
  }
  // The engine binds the folder of the session bus's socket into its D-Bus
  // proxy's sandbox and adds a file at that sandbox's root: where the folder is
  // "/", the file would be made in the machine's root, which bubblewrap is
  // refused (and the program ends), or, as root, is left there for good.
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    for (const std::string& socket : bus_socket_paths(address)) {
      if (std::filesystem::path(socket).parent_path() == "/") {
        return "the session bus socket " + socket + " lies in /";
      }
    }
  }
  auto filter = allow_all_filter();
  if (!filter) return filter.error().message;
  const gtk::GObjectPtr<GSubprocessLauncher> launcher(
      g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                              G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  // The launcher owns the copy from here on, and makes it the probe's descriptor 3.
  const int copy = ::fcntl(filter->get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return "the probe's filter could not be handed on: " + platform::os_error(errno);
  g_subprocess_launcher_take_fd(launcher.get(), copy, 3);
  // Without privileges bubblewrap makes a user namespace as well. The program
  // is the namespace's first process: bubblewrap's own init there would be
  // left unreaped where no process of the system reaps orphans.
  const std::array<const char*, 20> argv{kBubblewrap,
                                         "--unshare-pid",
                                         "--as-pid-1",
                                         "--unshare-uts",
                                         "--unshare-ipc",
                                         "--unshare-net",
                                         "--ro-bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--proc",
                                         "/proc",
                                         "--seccomp",
                                         "3",
                                         "--die-with-parent",
                                         "--",
                                         kDbusProxy,
                                         "--version",
                                         nullptr};
  gtk::GErrorPtr error;
  const gtk::GObjectPtr<GSubprocess> probe(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), gtk::out(error)));
  if (!probe) return gtk::glib_error(error.get(), kBubblewrap).message;
  gchar* said_out = nullptr;
  const gboolean ended = g_subprocess_communicate_utf8(probe.get(), nullptr, nullptr, nullptr,
                                                       &said_out, gtk::out(error));
  const gtk::GCharPtr said(said_out);
  if (ended == FALSE) return gtk::glib_error(error.get(), kBubblewrap).message;
  if (g_subprocess_get_successful(probe.get()) != FALSE) return std::nullopt;
  const std::string line = said ? first_line(said.get()) : std::string();
  if (!line.empty()) return line;
  if (g_subprocess_get_if_signaled(probe.get()) != FALSE) {
    return std::string(kBubblewrap) + " ended by signal " +
           std::to_string(g_subprocess_get_term_sig(probe.get()));
  }
  return std::string(kBubblewrap) + " exited with status " +
         std::to_string(g_subprocess_get_exit_status(probe.get()));
}

SandboxProbe start_sandbox_probe() {
  return std::async(std::launch::async, sandbox_unusable);
}

std::optional<std::string> confine_web_processes(WebKitWebContext* context, SandboxProbe& probe) {
  auto unusable = probe.valid() ? probe.get() : sandbox_unusable();
  if (!unusable) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    allow_locales(context);
    return std::nullopt;
  }
  return "[sandbox] web content runs without its sandbox: " + *unusable;
}

void report_sandbox(std::optional<std::string>& note) {
  if (note) log::info(kLogTarget, *note);
  note.reset();
}

}  // namespace runtime::detail
