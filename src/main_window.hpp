#pragma once
// The only two things the program does to the main window: show it and hide it.

#include "runtime/app.hpp"

namespace app_lib::main_window {

// Any thread: both post to the main thread and do not wait. A destroyed main
// window is made again to be shown; hiding one that does not exist does nothing.
// Hiding goes to the tray: without a tray host the window is minimised instead.
void show(const runtime::AppHandle& app);
void hide(const runtime::AppHandle& app);

}  // namespace app_lib::main_window
