#pragma once
// The runtime's plug-ins. Each has an initialisation that can fail.

#include "runtime/app.hpp"

namespace runtime::plugins {

Plugin shell();    // spawning child processes
Plugin dialog();   // native dialogs
Plugin updater();  // self-update; validates its settings
Plugin process();  // exit and restart of this process

Result<void> validate_updater(const UpdaterSettings& settings);

}  // namespace runtime::plugins
