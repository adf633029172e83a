// PKCS#11 libraries and crypto slots: the library cache and the slot table, one entry per started
// engine instance (a token slot's gostcard or a CryptoAPI provider's varnock) with the streaming
// records it carries. Internal to the core library; the life of an entry's engine (selection,
// start, login, slot events, lost tokens, unloading) is in zyb_engine.h.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zyb_internal.h"

// ---------------------------------------------------------------------------------------------
// Caches

#define ZYB_P11_LIBS_MAX 9       // library entries
#define ZYB_CRYPTO_SLOTS_MAX 19  // crypto-slot entries (tokens and CSPs together)
#define ZYB_SLOT_PATH_MAX 255    // bytes of a library path or CSP name without its NUL
#define ZYB_SLOT_EVENTS_MAX 32   // events read from one library per check

// Crypto-slot entry types.
#define ZYB_SLOT_GOSTCARD 1  // a gostcard instance on a PKCS#11 token slot
#define ZYB_SLOT_VARNOCK 2   // a varnock instance on a CryptoAPI provider

// One loaded PKCS#11 library; entries are never removed and libraries never unloaded.
struct zyb_pkcs11_lib {
  char path[ZYB_SLOT_PATH_MAX + 1];  // the path exactly as configured
  void **module;                     // cell (OPENSSL_malloc) holding the dlopen handle
  CK_FUNCTION_LIST *funcs;           // the library's function list
};

struct h_context;  // streaming digest of a slot (zyb_hash.h)
struct e_context;  // encryption or decryption of a slot (zyb_crypt.h)

// The deleter of a slot's streaming record: the release function of its record type, given by
// the code that makes the record (zyb_hash.cpp, zyb_crypt.cpp), so that the slot table needs
// nothing of theirs to let a record go.
template <typename Record>
struct zyb_record_deleter {
  void (*release)(Record *) = nullptr;
  void operator()(Record *record) const {
    if (release != nullptr) release(record);
  }
};
template <typename Record>
using zyb_record_ptr = std::unique_ptr<Record, zyb_record_deleter<Record>>;

// One started engine instance. The entry holds the table's reference to the engine (given back
// by zyb_unload_gostcard) and owns its records; an entry is moved within the table, never copied.
struct zyb_crypto_slot {
  char path[ZYB_SLOT_PATH_MAX + 1] = {};       // type 1: PKCS#11 library path; type 2: CSP name
  int32_t type = 0;                            // ZYB_SLOT_GOSTCARD or ZYB_SLOT_VARNOCK
  uint32_t slot = 0;                           // type 1: PKCS#11 slot id; type 2: CSP type
  char description[512] = {};                  // type 1: slot description (trailing blanks cut)
  char serial_number[128] = {};                // type 1: token serial number (trailing blanks cut)
  uint8_t logged_in = 0;                       // a non-empty PIN was accepted through this engine
  zyb_pkcs11_lib *library = nullptr;           // type 1: its library entry
  ENGINE *engine = nullptr;                    // the instance (the table's reference)
  zyb_record_ptr<struct e_context> e_context;  // the slot's encryption or decryption, or none
  zyb_record_ptr<struct h_context> h_context;  // the slot's streaming digest, or none
};

extern zyb_pkcs11_lib zyb_pkcs11_libs[ZYB_P11_LIBS_MAX];
extern int zyb_pkcs11_libs_count;
// The slot table lives as long as the process: an entry's engine and records are let go when the
// entry is dropped (zyb_unload_gostcard), never by the process's exit, when OpenSSL and the engine
// modules may be gone already.
extern zyb_crypto_slot (&zyb_crypto_slots)[ZYB_CRYPTO_SLOTS_MAX];
extern int zyb_crypto_slots_count;

// The crypto-slot entry of a container: same `path` as the context's record and, for a token,
// the context's slot (a CSP entry matches any type). NULL when none was started.
zyb_crypto_slot *zyb_find_crypto_slot(const zyb_container_ctx *ctx);

// The lines a slot record (a slot's digest or cipher record) writes when it is looked up.
struct zyb_slot_record_lines {
  const char *found;      // format with the entry's path
  const char *releasing;  // an init drops the record the entry holds
  const char *no_memory;  // the record cannot be made (nullptr: no line)
  const char *result;     // format with the result
};

// The record `member` of the context's crypto-slot entry: made (zeroed, released with `release`)
// when missing, released first when do_init. 0; ZYB_ERR_PARAM; ZYB_ERR_CONTAINER_NOT_FOUND;
// ZYB_ERR_MEMORY.
template <typename Record>
int zyb_slot_record(const zyb_container_ctx *ctx, zyb_record_ptr<Record> zyb_crypto_slot::*member,
                    void (*release)(Record *), int do_init, Record **out, const zyb_slot_record_lines &lines) {
  zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
  const int result = [&] {
    if (out == nullptr) return ZYB_ERR_PARAM;
    if (entry == nullptr) return ZYB_ERR_CONTAINER_NOT_FOUND;
    zyb_debug(lines.found, entry->path);
    zyb_record_ptr<Record> &record = entry->*member;
    if (do_init && record) {
      zyb_debug("%s", lines.releasing);
      record.reset();
    }
    if (!record) {
      record = zyb_record_ptr<Record>(static_cast<Record *>(zyb_mem_calloc(1, sizeof(Record))), {release});
      if (!record) {
        if (lines.no_memory != nullptr) zyb_error("%s", lines.no_memory);
        return ZYB_ERR_MEMORY;
      }
      zyb_debug("context was initialized");
    }
    *out = record.get();
    return 0;
  }();
  zyb_debug(lines.result, result);
  return result;
}

// Whether a library path or CSP name is longer than an entry holds (ZYB_SLOT_PATH_MAX bytes).
bool zyb_slot_path_too_long(const char *path);

// Library entry of a path (loaded, C_Initialize'd and added on first use). 0; -1 (cache full);
// ZYB_ERR_PARAM; the results of win32_load_pkcs11_lib.
int zyb_load_pkcs11_lib(const char *path, zyb_pkcs11_lib **out);
// dlopen of the path as given, then beside the core library; C_GetFunctionList. 0;
// ZYB_ERR_PARAM; ZYB_ERR_ENGINE; ZYB_ERR_PKCS11_LIB; a raw CK_RV; -1.
int win32_load_pkcs11_lib(const char *path, void ***module, CK_FUNCTION_LIST **funcs);

// Symbolic name of a PKCS#11 return value ("Unknown function" for CKR_OK and unknown values).
const char *ckr_name(CK_RV rv);
