#pragma once
// What the build embeds: the web page's files and the default window icon.

#include "runtime/assets.hpp"
#include "runtime/context.hpp"

runtime::assets::AssetSet velmor_embedded_assets();
runtime::Image velmor_window_icon();
