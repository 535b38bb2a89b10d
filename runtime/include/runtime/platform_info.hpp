#pragma once
// What the platform backend is built on, for the log and the command line.

#include <string>

namespace runtime {

// Any: the toolkit and web engine versions in use, as one line
// ("GTK 3.24.38, WebKitGTK 2.50.6" on Linux); needs no window or event loop.
std::string library_versions();

}  // namespace runtime
