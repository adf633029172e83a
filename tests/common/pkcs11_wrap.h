// The start of a test module that wraps another PKCS#11 module: it passes every call on and
// replaces a few entries of the function list it hands out (fault stand-ins).
#pragma once
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

namespace testcommon {

// Loads the module at `path` (null: none) and copies its function list into `token`, the calls
// passed on, and into `ours`, the list to hand out once the wrapper has replaced its entries.
// False when the module or its list cannot be had.
inline bool load_wrapped_module(const char *path, CK_FUNCTION_LIST &token, CK_FUNCTION_LIST &ours) {
  void *module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  auto get = module != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST *inner = nullptr;
  if (get == nullptr || get(&inner) != CKR_OK || inner == nullptr) return false;
  token = *inner;
  ours = *inner;
  return true;
}

}  // namespace testcommon
