#pragma once
// The program's state beyond the backend's: the tray menu's items and the close
// handshake. Made once by the composition and handed to the modules that use it.

#include <memory>

#include "close_handshake.hpp"
#include "tray_menu.hpp"

namespace app_lib {

struct TrayAndClose {
  tray_menu::TrayMenuState menu;
  // Shared: a close watchdog keeps it while it waits.
  std::shared_ptr<close_handshake::CloseHandshake> close_handshake =
      std::make_shared<close_handshake::CloseHandshake>();
};

}  // namespace app_lib
