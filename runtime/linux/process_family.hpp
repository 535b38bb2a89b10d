#pragma once
// Everything a spawned child starts, the processes that leave its group or
// its session included. The program is the reaper of its descendants
// (PR_SET_CHILD_SUBREAPER): an orphan comes back to it, not to init, so it can
// be ended with the child that started it and reaped when it dies.
//
// The kernel's child list and the reaper attribute belong to the process, so
// the record of what this process spawned is one per process too.

#include <sys/types.h>

#include <mutex>

#include "runtime/async.hpp"

namespace runtime::process::family {

// Held across posix_spawn and the registration that follows it, so the
// reaper never takes a child of ours for an orphan in between.
class Spawning {
 public:
  Spawning();
  // A child whose family ends with it (spawn), or a program on its own whose
  // session's orphans are only reaped (spawn_detached).
  void add_child(pid_t pid);
  void add_detached(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

// Once the child has been reaped: its pid is no longer ours.
void forget(pid_t pid);

// Kills what the child started: its descendants while it is not reaped, and
// the orphans of its family that came back to this process; not the child
// itself. Orphans of the family found later are killed then. Any thread;
// waits up to a few hundred milliseconds for the killed processes to end.
void end(pid_t child);

// Makes this process the reaper of its descendants, once, and keeps a timer on
// the runtime that reaps orphans that have ended and kills those of families
// that have ended. A runtime shut down takes its timer along; the next call
// starts one on the runtime it is given.
void watch_orphans(AsyncRuntime& runtime);

}  // namespace runtime::process::family
