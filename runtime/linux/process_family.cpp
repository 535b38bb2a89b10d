// Families of spawned children, found from /proc: a child's descendants by
// their parent links, and the orphans that came back to this process (their
// reaper) by their start time, after the family's leader and before the next.
// Every process is signalled through a pidfd opened after its start time was
// read and checked again, so a pid handed to another process is never hit.

#include "process_family.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace runtime::process::family {
namespace {

namespace fs = std::filesystem;
using Ticks = unsigned long long;

// How often the timer looks for orphans.
constexpr auto orphan_scan = std::chrono::milliseconds(1000);
// A kill of a family walks it again while new orphans turn up, this many times
// at most, waiting this long at most each time for the killed ones to end.
constexpr int kill_rounds = 5;
constexpr int kill_wait_ms = 100;
// Ended families and programs on their own are remembered this long, for
// orphans of theirs that come back late.
constexpr std::size_t remembered = 16;

struct Stat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  Ticks start = 0;
};

struct Family {
  pid_t leader = 0;
  Ticks start = 0;
  bool reaped = false;  // the leader's pid may belong to someone else now
  bool ended = false;
};

struct Detached {
  pid_t pid = 0;
  Ticks start = 0;
};

struct Registry {
  std::mutex mutex;
  std::set<pid_t> direct;  // children we spawned and have not reaped yet
  std::deque<Family> families;
  std::deque<Detached> detached;
  bool reaper = false;
  std::weak_ptr<AsyncRuntime*> timer;  // alive while a scan is scheduled
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::optional<std::string> read_small(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

template <class Number>
bool parse(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Stat> read_stat(pid_t pid) {
  const auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold anything, spaces and parentheses too.
  const std::size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(paren + 1);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  Stat stat;
  stat.pid = pid;
  if (fields.size() < 20 || fields[0].size() != 1 || !parse(fields[1], stat.parent) ||
      !parse(fields[2], stat.group) || !parse(fields[3], stat.session) ||
      !parse(fields[19], stat.start)) {
    return std::nullopt;
  }
  stat.state = fields[0][0];
  return stat;
}

// The children of every thread of the process, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto text = read_small(task.path() / "children");
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      pid_t child = 0;
      if (parse(rest.substr(0, end), child)) children.push_back(child);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return children;
}

Ticks now_in_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<Ticks>(::sysconf(_SC_CLK_TCK));
  return static_cast<Ticks>(now.tv_sec) * hz +
         static_cast<Ticks>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

bool is_zombie(const Stat& stat) {
  return stat.state == 'Z' || stat.state == 'X';
}

// Children of ours that we did not spawn, outside our own process group (the
// toolkit's and the engine's processes are in it): orphans that came back.
std::vector<Stat> orphans(const Registry& r) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<Stat> found;
  for (const pid_t child : children_of(self)) {
    if (r.direct.contains(child)) continue;
    auto stat = read_stat(child);
    if (!stat || stat->parent != self || stat->group == own_group) continue;
    found.push_back(*stat);
  }
  return found;
}

// The family an orphan came from: the last one started before it, unless it is
// in the session of a program started on its own. Null: none of ours.
Family* family_of(Registry& r, const Stat& orphan) {
  for (const Detached& d : r.detached) {
    if (orphan.session == d.pid && orphan.start >= d.start) return nullptr;
  }
  Family* best = nullptr;
  for (Family& f : r.families) {
    if (f.start <= orphan.start && (best == nullptr || f.start >= best->start)) best = &f;
  }
  return best;
}

// Descendants of the process by their parent links, each checked against its
// own stat (a list read while the tree changes may be out of date).
void add_descendants(pid_t root, std::vector<Stat>& out, std::set<pid_t>& seen) {
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const pid_t child : children_of(parent)) {
      auto stat = read_stat(child);
      if (!stat || stat->parent != parent || !seen.insert(child).second) continue;
      out.push_back(*stat);
      parents.push_back(child);
    }
  }
}

UniqueFd open_checked(const Stat& stat) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, stat.pid, 0)));
  if (!pidfd) return pidfd;
  // The pidfd names whatever has the pid now: only the process we read counts.
  const auto again = read_stat(stat.pid);
  if (!again || again->start != stat.start) pidfd.reset();
  return pidfd;
}

void reap_if_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

// Kills the family's processes found now; true if any was alive.
bool kill_round(Registry& r, const Family& family) {
  std::vector<Stat> members;
  std::set<pid_t> seen;
  if (!family.reaped) add_descendants(family.leader, members, seen);
  std::set<pid_t> ours;
  for (const Stat& orphan : orphans(r)) {
    if (family_of(r, orphan) != &family || !seen.insert(orphan.pid).second) continue;
    members.push_back(orphan);
    ours.insert(orphan.pid);
    add_descendants(orphan.pid, members, seen);
  }

  std::vector<UniqueFd> killed;
  for (const Stat& member : members) {
    if (is_zombie(member)) {
      if (ours.contains(member.pid)) reap_if_ended(member.pid);
      continue;
    }
    UniqueFd pidfd = open_checked(member);
    if (!pidfd) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
      killed.push_back(std::move(pidfd));
    }
  }
  if (killed.empty()) return false;

  // A pidfd turns readable once its process has ended; what it started has
  // come back to us by then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_wait_ms);
  std::vector<pollfd> waiting;
  for (const UniqueFd& fd : killed) waiting.push_back(pollfd{fd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int rc = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  for (const pid_t pid : ours) reap_if_ended(pid);
  return true;
}

void prune(Registry& r) {
  auto drop_ended = [&] {
    std::size_t ended = 0;
    for (const Family& f : r.families) ended += f.ended && f.reaped ? 1 : 0;
    if (ended <= remembered) return false;
    const auto oldest = std::find_if(r.families.begin(), r.families.end(),
                                     [](const Family& f) { return f.ended && f.reaped; });
    r.families.erase(oldest);
    return true;
  };
  while (drop_ended()) {
  }
  while (r.detached.size() > remembered) r.detached.pop_front();
}

// Reaps the orphans that have ended and kills those of ended families.
void scan() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (const Stat& orphan : orphans(r)) {
    if (is_zombie(orphan)) {
      reap_if_ended(orphan.pid);
      continue;
    }
    const Family* family = family_of(r, orphan);
    if (family == nullptr || !family->ended) continue;
    std::vector<Stat> members{orphan};
    std::set<pid_t> seen{orphan.pid};
    add_descendants(orphan.pid, members, seen);
    for (const Stat& member : members) {
      if (UniqueFd pidfd = open_checked(member)) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      }
    }
  }
  prune(r);
}

void schedule(const std::shared_ptr<AsyncRuntime*>& timer) {
  AsyncRuntime& runtime = **timer;
  runtime.after(orphan_scan, [timer] {
    scan();
    schedule(timer);
  });
}

Ticks start_of(pid_t pid) {
  const auto stat = read_stat(pid);
  return stat ? stat->start : now_in_ticks();
}

}  // namespace

Spawning::Spawning() : lock_(registry().mutex) {}

void Spawning::add_child(pid_t pid) {
  Registry& r = registry();
  r.direct.insert(pid);
  r.families.push_back(Family{pid, start_of(pid)});
}

void Spawning::add_detached(pid_t pid) {
  Registry& r = registry();
  r.direct.insert(pid);
  r.detached.push_back(Detached{pid, start_of(pid)});
}

void forget(pid_t pid) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.direct.erase(pid);
  for (Family& f : r.families) {
    if (f.leader == pid) f.reaped = true;
  }
}

void end(pid_t child) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // A pid may lead more than one family over time: the newest is this child's.
  const auto found = std::find_if(r.families.rbegin(), r.families.rend(),
                                  [&](const Family& f) { return f.leader == child; });
  if (found == r.families.rend()) return;
  found->ended = true;
  for (int round = 0; round < kill_rounds && kill_round(r, *found); ++round) {
  }
}

void watch_orphans(AsyncRuntime& runtime) {
  Registry& r = registry();
  std::shared_ptr<AsyncRuntime*> timer;
  {
    const std::lock_guard lock(r.mutex);
    if (!r.reaper) {
      // Without it orphans go to init and nothing is lost but the kill of
      // those that left the family; the group kill still reaches the rest.
      r.reaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0;
    }
    if (!r.timer.expired()) return;
    timer = std::make_shared<AsyncRuntime*>(&runtime);
    r.timer = timer;
  }
  schedule(timer);
}

}  // namespace runtime::process::family
