#pragma once
// The web processes' sandbox: WebKitGTK's bubblewrap sandbox, switched on
// where it can start.

#include <webkit2/webkit2.h>

#include <future>
#include <optional>
#include <string>

namespace runtime::detail {

// Why the sandbox cannot start here, or nothing when it can: the same
// namespaces and seccomp set-up the engine asks bubblewrap for, tried once
// with a program that does nothing. The engine ends the whole program when
// bubblewrap fails to start a web process, so it is tried first.
std::optional<std::string> sandbox_unusable();

// The try on a thread of its own, started with the platform, so that the
// start of the program does not wait for it; its future joins the thread.
using SandboxProbe = std::future<std::optional<std::string>>;
SandboxProbe start_sandbox_probe();

// Main, before the context's first web view: the context's web processes run
// in the sandbox, or, where it cannot start, without it; then the answer is
// the note for the log. Takes the probe's answer, or tries now when there is none.
std::optional<std::string> confine_web_processes(WebKitWebContext* context, SandboxProbe& probe);

// Main: writes the note, once; the first windows, and with them the web
// context, are made before the logger is installed.
void report_sandbox(std::optional<std::string>& note);

}  // namespace runtime::detail
