#include "shared_library.hpp"

#include <dlfcn.h>

namespace runtime {

namespace {

// dlerror's text is the calling thread's, and only until its next dl call.
std::string loader_error(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> open_shared_library(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error(file + ": cannot be opened"));
  return SharedLibrary{handle, file};
}

Result<void*> find_symbol(const SharedLibrary& library, const char* name) {
  dlerror();  // clears an earlier error: the one read below is this call's
  void* address = dlsym(library.handle, name);
  if (address == nullptr) return fail(loader_error(library.file + ": " + name + " is null"));
  return address;
}

}  // namespace runtime
