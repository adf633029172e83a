// PKCS#11 libraries and crypto slots: the library cache (a library is loaded, initialised and kept
// for the process) and the lookup of the slot table's entries.
#include <sys/stat.h>

#include <cstdio>

#include "platform/ckr_names.h"
#include "platform/module.h"
#include "zyb_slots.h"

zyb_pkcs11_lib zyb_pkcs11_libs[ZYB_P11_LIBS_MAX];
int zyb_pkcs11_libs_count = 0;
zyb_crypto_slot (&zyb_crypto_slots)[ZYB_CRYPTO_SLOTS_MAX] = *new zyb_crypto_slot[1][ZYB_CRYPTO_SLOTS_MAX];
int zyb_crypto_slots_count = 0;

namespace {

// A loaded PKCS#11 library until the cache takes it over.
using library_ptr = platform::owned<void, platform::free_library>;

// Loads a library file; a path that names something other than a regular file (a FIFO or a
// device would block or never end) is not opened.
void *load_library_file(const char *path) {
  struct stat st;
  if (strchr(path, '/') != nullptr && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    zyb_error("'%s' is not a regular file", path);
    return nullptr;
  }
  return platform::load_library(path);
}

}  // namespace

bool zyb_slot_path_too_long(const char *path) { return strlen(path) > ZYB_SLOT_PATH_MAX; }

zyb_crypto_slot *zyb_find_crypto_slot(const zyb_container_ctx *ctx) {
  if (ctx == nullptr || ctx->record == nullptr || ctx->record->path == nullptr) return nullptr;
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    zyb_crypto_slot *entry = &zyb_crypto_slots[i];
    if (strcmp(entry->path, ctx->record->path) != 0) continue;
    if (entry->type == ZYB_SLOT_VARNOCK) return entry;
    if (entry->type == ZYB_SLOT_GOSTCARD && entry->slot == static_cast<uint32_t>(ctx->slot)) return entry;
  }
  return nullptr;
}

int zyb_load_pkcs11_lib(const char *path, zyb_pkcs11_lib **out) {
  return zyb_traced("zyb_load_pkcs11_lib", [&] {
    zyb_debug("module path: %s", zyb_or_null(path));
    if (path == nullptr || out == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    for (int i = 0; i < zyb_pkcs11_libs_count; ++i) {
      if (strcmp(zyb_pkcs11_libs[i].path, path) == 0) {
        zyb_debug("cached PKCS#11 library found");
        *out = &zyb_pkcs11_libs[i];
        return 0;
      }
    }
    zyb_debug("No cached library found. Trying to load the new one");
    if (zyb_pkcs11_libs_count >= ZYB_P11_LIBS_MAX) {
      zyb_error("MAX context count");
      return -1;
    }
    if (zyb_slot_path_too_long(path)) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    void **module = nullptr;
    CK_FUNCTION_LIST *funcs = nullptr;
    if (int result = win32_load_pkcs11_lib(path, &module, &funcs)) {
      zyb_error("Load PKCS11 lib error");
      return result;
    }
    CK_RV rv = funcs->C_Initialize(nullptr);
    if (rv != CKR_OK) {
      // Another component of the process may have initialised the library already; it works.
      zyb_error("C_Initialize failed, rc = 0x%x %s", static_cast<unsigned>(rv), ckr_name(rv));
    } else {
      zyb_debug("C_Initialize successfull");
    }
    zyb_pkcs11_lib &entry = zyb_pkcs11_libs[zyb_pkcs11_libs_count++];
    memset(&entry, 0, sizeof(entry));
    snprintf(entry.path, sizeof(entry.path), "%s", path);
    entry.module = module;
    entry.funcs = funcs;
    *out = &entry;
    return 0;
  });
}

int win32_load_pkcs11_lib(const char *path, void ***module, CK_FUNCTION_LIST **funcs) {
  return zyb_traced("win32_load_pkcs11_lib", [&] {
    zyb_debug("p11_module_path: %s", zyb_or_null(path));
    if (path == nullptr || module == nullptr || funcs == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    library_ptr handle(load_library_file(path));
    if (!handle) {
      char *beside = nullptr;
      if (path_beside_module(&beside, path) == 0) {
        zyb_debug("LoadLibrary for module '%s' failed. Trying to load '%s'", path, beside);
        handle.reset(load_library_file(beside));
        zyb_mem_free(beside);
      }
      if (!handle) {
        zyb_error("LoadLibrary fail");
        return ZYB_ERR_ENGINE;
      }
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::library_symbol(handle.get(), "C_GetFunctionList"));
    if (get_list == nullptr) {
      zyb_error("Can't get C_GetFunctionList address");
      return ZYB_ERR_PKCS11_LIB;
    }
    CK_FUNCTION_LIST *list = nullptr;
    CK_RV rv = get_list(&list);
    if (rv != CKR_OK || list == nullptr) {
      if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;  // a library that answers OK without a list
      zyb_error("C_GetFunctionList failed, rc = 0x%x", static_cast<unsigned>(rv));
      return static_cast<int>(rv);
    }
    *module = static_cast<void **>(OPENSSL_malloc(sizeof(void *)));
    if (*module == nullptr) {
      zyb_error("OPENSSL_malloc failed");
      return -1;
    }
    **module = handle.release();
    *funcs = list;
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// PKCS#11 return value names (the same table as the engine's).

const char *ckr_name(CK_RV rv) { return platform::ckr_name_of(rv); }
