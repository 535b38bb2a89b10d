#pragma once

#include <memory>

#include "close_handshake.hpp"
#include "runtime/app.hpp"

namespace app_lib {

// What the running application's events become: an exit without a code (the
// last window destroyed) is turned into a close request, one with a code stops
// the backend first, a reopen shows the window, the system's request to end
// takes the orderly exit, and the final exit stops a backend that is still held.
void on_run_event(const runtime::AppHandle& app,
                  const std::shared_ptr<close_handshake::CloseHandshake>& close,
                  runtime::RunEvent& event);

}  // namespace app_lib
