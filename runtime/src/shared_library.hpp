#pragma once
// Shared libraries opened on first use, for those only some operations need
// (libcurl, libsodium, libarchive): their loading and relocation is then paid
// by the first operation, not by every start.
//
// A library once opened stays loaded for the life of the process, on purpose:
// its functions go into tables that live as long as the process, and unloading
// libcurl or OpenSSL at exit, while a worker thread may still be in a transfer
// or after they registered exit handlers of their own, could only crash.

#include <string>

#include "runtime/result.hpp"

namespace runtime {

// An opened library. The handle is never closed (see above).
struct SharedLibrary {
  void* handle = nullptr;
  std::string file;
};

// The library by its file name, searched as the dynamic loader searches, with
// its symbols bound at once. The error is the loader's own text.
Result<SharedLibrary> open_shared_library(const std::string& file);

Result<void*> find_symbol(const SharedLibrary& library, const char* name);

// Sets `function` to the library's function `name`, of the type its header
// declares (POSIX guarantees that dlsym's address converts to it).
template <class Function>
Result<void> find_function(const SharedLibrary& library, const char* name, Function& function) {
  auto address = find_symbol(library, name);
  if (!address) return address.error();
  function = reinterpret_cast<Function>(*address);
  return {};
}

// A library's table of functions has one shape for every library: one list of
// names, RUNTIME_<LIBRARY>_FUNCTIONS(X), makes its fields, typed as the
// library's header declares them (RUNTIME_TABLE_FIELD), and its `each`, which
// hands every field to a visitor with its name (RUNTIME_TABLE_VISIT):
//   struct Api {
//     RUNTIME_X_FUNCTIONS(RUNTIME_TABLE_FIELD)
//     template <class Visit> void each(Visit&& visit) { RUNTIME_X_FUNCTIONS(RUNTIME_TABLE_VISIT) }
//   };
#define RUNTIME_TABLE_FIELD(name) decltype(&::name) name = nullptr;
#define RUNTIME_TABLE_VISIT(name) visit(#name, name);

// The table from the library file `file`, every function found, or
// "<library> could not be loaded: <the loader's text>".
template <class Table>
Result<Table> load_table(const std::string& file, const std::string& library) {
  auto opened = open_shared_library(file);
  if (!opened) return fail(library + " could not be loaded: " + opened.error().message);
  Table table;
  Result<void> found;
  table.each([&](const char* name, auto& function) {
    if (found) found = find_function(*opened, name, function);
  });
  if (!found) return fail(library + " could not be loaded: " + found.error().message);
  return table;
}

}  // namespace runtime
