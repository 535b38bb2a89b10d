#pragma once
// The command open_external_link: a web, mail or telephone link handed to the
// operating system's opener, which opens it in the user's default application.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "external_link/check.hpp"
#include "runtime/app.hpp"
#include "runtime/process.hpp"
#include "runtime/result.hpp"

namespace app_lib::external_link {

inline constexpr std::string_view kTarget = "app_lib::external_link";

// Starts a program without waiting for it.
using Spawn = std::function<runtime::Result<std::uint32_t>(const runtime::process::Command&)>;

// Checks the link, then starts the opener with the link, exactly as received,
// as its only argument. Every rejection and a failed start are logged as
// warnings; the error is the rejection text or the operating system's text.
runtime::Result<void> open_external_link(std::string_view url, const std::filesystem::path& opener,
                                         const Spawn& spawn);

// The same with the opener this build was configured with, started on its own
// (no shell, nothing of this process inherited, reaped when it ends). Any
// thread; it returns once the opener has started. Navigations that leave the
// program for the web are handed here too.
runtime::Result<void> open_external_link(const runtime::AppHandle& app, std::string_view url);

}  // namespace app_lib::external_link
