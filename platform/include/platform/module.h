// Dynamic loading and module paths (the Linux form of LoadLibrary, GetProcAddress and
// GetModuleFileName).
#pragma once
#include <string>

namespace platform {

// Loads a shared library by file name or path, resolving all symbols now. NULL on failure.
void *load_library(const char *path);
// Address of an exported symbol, or NULL.
void *library_symbol(void *library, const char *name);
// Unloads a library loaded by load_library; NULL is ignored.
void free_library(void *library);
// The dynamic loader's text for the last failure ("" when there is none).
std::string last_load_error();

// Absolute, resolved path of the module (executable or shared library) that holds `address`;
// "" when it cannot be found. Any length.
std::string module_path_of(const void *address);
// Directory part of module_path_of(address), without a trailing "/"; "" when unknown.
std::string module_dir_of(const void *address);

}  // namespace platform
