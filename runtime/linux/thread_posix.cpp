/*
 * Runs a function on a new thread with a given stack size and blocks until it ends.
 */
#include <pthread.h>

#include <string>

#include "../src/os_error.hpp"
#include "runtime/thread.hpp"

namespace runtime {

Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  // The thread gets a pointer to this local copy, which stays alive because the join comes before
  // the return.
  std::function<void()> work = fn;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          (*static_cast<std::function<void()>*>(p))();
          return nullptr;
        },
        &work);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("failed to start thread: " + platform::os_error(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace runtime
