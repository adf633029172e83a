#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace platform {

void *load_library(const char *path) {
  if (path == nullptr || *path == '\0') return nullptr;
#ifdef ZYB_SANITIZE
  // The sanitizers' runtime intercepts dlopen and calls it from its own library, so the loader
  // would search a bare name with the runtime's RUNPATH instead of this module's ($ORIGIN).
  // dlmopen into the base namespace is the same load without the interceptor.
  return dlmopen(LM_ID_BASE, path, RTLD_NOW | RTLD_LOCAL);
#else
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

void *library_symbol(void *library, const char *name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

void free_library(void *library) {
  if (library != nullptr) dlclose(library);
}

std::string last_load_error() {
  const char *e = dlerror();
  return e ? e : "";
}

std::string module_path_of(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  char *resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return "";
  std::string path(resolved);
  free(resolved);
  return path;
}

std::string module_dir_of(const void *address) {
  std::string path = module_path_of(address);
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace platform
