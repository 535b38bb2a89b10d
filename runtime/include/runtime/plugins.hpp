#pragma once
// The runtime's plug-ins: parts with an initialisation that can fail. Spawning,
// dialogs and the process's own exit need none and are always there.

#include "runtime/app.hpp"

namespace runtime::plugins {

Plugin updater();  // self-update; validates its settings

Result<void> validate_updater(const UpdaterSettings& settings);

}  // namespace runtime::plugins
