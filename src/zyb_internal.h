// Internal interface of the core library: process-wide state and the functions that the
// library's source files share. Nothing here is exported from libzyb.so.
#pragma once

#include <libconfig.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/engine.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ossl_ptr.h"
#include "zyb.h"
#include "zyb_engine.h"  // calls of the interface (zyb_call), a slot's engine, engine commands

// ---------------------------------------------------------------------------------------------
// Memory handed out by the library: always this allocator, released with zyb_free.

inline void *zyb_mem_alloc(size_t size) { return malloc(size ? size : 1); }
inline void *zyb_mem_calloc(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }
inline void *zyb_mem_realloc(void *p, size_t size) { return realloc(p, size ? size : 1); }
inline void zyb_mem_free(void *p) { free(p); }
char *zyb_mem_strdup(const char *text);
// Wipes a NUL-terminated text that may hold a secret (a PIN) and frees it; NULL does nothing.
void zyb_mem_free_secret(char *text);
// Owner of a library buffer (released with zyb_mem_free); release() hands it to a caller.
using zyb_buffer = platform::owned<unsigned char, zyb_mem_free>;

// ---------------------------------------------------------------------------------------------
// Configuration and crypto records

// Record types of a container (zyb_container_ctx::type).
#define ZYB_CRYPTO_PKCS11 1
#define ZYB_CRYPTO_CAPI 2

// Key of a "pkcs11" record that names the PKCS#11 library file on the running platform.
#if defined(_WIN32)
#define ZYB_P11_LIB_KEY "lib_win"
#elif defined(__APPLE__)
#define ZYB_P11_LIB_KEY "lib_mac"
#else
#define ZYB_P11_LIB_KEY "lib_linux"
#endif

// One provider of the configuration's "params" list; every field is an own NUL-terminated copy.
struct zyb_record {
  char *name;
  char *alias;
  char *type;          // "pkcs11" or "capi"
  char *path;          // "pkcs11": the PKCS#11 library file; "capi": the provider name
  char *provider_num;  // "capi": the provider type in decimal; "pkcs11": NULL
};

// The crypto records of the last successful zyb_create (none before it and after a failed one).
extern zyb_record *zyb_records;
extern int zyb_records_count;
// Flags of the last zyb_create (ZYB_FLAG_...).
extern uint8_t zyb_flags;
// Set while OpenSSL still waits for its one-time preparation by zyb_init_openssl.
extern bool zyb_openssl_init_mark;

// The built-in configuration text (code page 1251), read when the file cannot be read.
extern const char zyb_default_config[];
extern const size_t zyb_default_config_len;

// Reads the "log" group into the log settings. 0 or ZYB_ERR_CONFIG.
int init_log(const config_t *config);
// One pass over "params". With records NULL: the check pass, the number of entries or -1 when
// one is bad or "params" is missing. With records (an array of that many): the fill pass, the
// number of entries or -1 when a copy cannot be allocated.
int init_zyb_records(const config_t *config, zyb_record *records);
// Checks entry `index` of "params". 0 or -1 (logged).
int check_zyb_record(const config_setting_t *entry, int index);
// Copies `text` into a new allocation at *field. 0, or 1 when it cannot be allocated.
int fill_zyb_record(char **field, const char *text);
// Releases the records of an array of `count` and the array itself.
void free_zyb_record_array(zyb_record *records, int count);
// Drops the process-wide records (count 0).
void free_zyb_records();
// OpenSSL's one-time preparation (error strings, ciphers, digests, dynamic engine).
void zyb_init_openssl();
// The C library's atoi on a text, clamped to the int range instead of overflowing.
int zyb_atoi(const char *text);

// ---------------------------------------------------------------------------------------------
// Core log

// Appends OpenSSL's error queue to the core log file (nothing without a log file).
void zyb_log_openssl_errors();
// Writes the lines gathered within the current call now.
void zyb_log_flush();
// Appends text that carries its own line ends (OpenSSL's error lines) to the log as it stands.
void zyb_log_append_text(const char *text, size_t len);
// Writes "<name> result [<result>]" (debug) and answers result: the last record of a library
// function.
int zyb_log_result(const char *name, int result);
// A debug line of texts put together, as zyb_debug of "%s%s..." would write it (the frequent
// lines of zyb_traced and zyb_log_result, made without a format).
void zyb_debug_join(std::initializer_list<const char *> parts);
// The records of a library function around its work: "func: <name>", then what body() writes,
// then "<name> result [<code>]" with the code body() answers. The body returns at its first
// failure; what it made is released by the handles that own it (platform/ossl_ptr.h, zyb_buffer).
template <typename Body>
int zyb_traced(const char *name, Body &&body) {
  zyb_debug_join({"func: ", name});
  return zyb_log_result(name, body());
}

// The entry of an export: opens the call (zyb_call_scope), runs body() between the lines
// "func: <entry_name>" and "<result_name> result [<code>]" (none for a null name) as zyb_traced
// does, and with zyb_on_token_loss::repeat runs it once more after a token loss
// (zyb_redo_after_token_loss); each attempt writes its own lines. The code body() answered last.
// How an export meets a token loss is fixed where it is written: zyb_entry<...>("name", ...).
template <zyb_on_token_loss on_loss, typename Body>
int zyb_entry(const char *entry_name, const char *result_name, Body &&body) {
  zyb_call_scope scope;
  for (bool first = true;; first = false) {
    if (entry_name != nullptr) zyb_debug_join({"func: ", entry_name});
    const int result = body();
    if (result_name != nullptr) zyb_log_result(result_name, result);
    if constexpr (on_loss == zyb_on_token_loss::repeat) {
      if (first && zyb_redo_after_token_loss(result)) continue;
    }
    return result;
  }
}
// The same for an export whose lines carry its own name.
template <zyb_on_token_loss on_loss, typename Body>
int zyb_entry(const char *name, Body &&body) {
  return zyb_entry<on_loss>(name, name, body);
}

#define ZYB_LOG_DIR_MAX 247   // bytes of zyb_log_dir without its NUL
#define ZYB_LOG_PATH_MAX 255  // bytes of zyb_log_path without its NUL
#define ZYB_LOG_FILE_NAME "zyb.log"
#define ZYB_LOG_DEFAULT_DIR "logs"
#define ZYB_LOG_DEFAULT_MAX_SIZE 1024000
#define ZYB_LOG_DEFAULT_ROLL_COUNT 3

extern char zyb_log_dir[ZYB_LOG_DIR_MAX + 1];
extern char zyb_log_path[ZYB_LOG_PATH_MAX + 1];
extern int zyb_log_level;
extern int zyb_log_max_size;
extern int zyb_log_roll_count;

// Writes one line at `level` unless the level filter drops it (then 1). 0 otherwise, also when
// the line could not be written.
int zyb_log_write(int level, const char *format, va_list args);
// Moves the log file at `path` to its first numbered copy, shifting the existing copies up and
// dropping copy `roll_count`. Failures stop the roll-over silently.
void zyb_log_roll(const char *path, int roll_count);
// Path of numbered copy `k` of the log file at `path` ("%s.%d%s" of base, k and extension).
std::string zyb_log_copy_name(const char *path, long long k);
// Puts the log settings back to their start values (directory "logs", no path, level DEBUG,
// 1024000 bytes, 3 copies).
void zyb_log_reset_settings();

// ---------------------------------------------------------------------------------------------
// Buffers, Base64, objects, texts and code pages

#define ZYB_READ_BLOCK_SIZE 16384
#define ZYB_TMP_OBJ_NID 10001

// Whether a file BIO's stream met a read error (its bytes read so far are not the whole file).
// false for any other BIO.
bool zyb_bio_read_failed(BIO *bio);
// Reads the whole BIO into one library buffer (*buf NULL and *len 0 when there is no data), up
// to the end that the BIO reports. 0, ZYB_ERR_PARAM, ZYB_ERR_MEMORY or ZYB_ERR_FAILED (also for
// a read error on the way; then *buf NULL, *len 0).
int zyb_read_from_BIO_block(BIO *bio, unsigned char **buf, size_t *len, int block);
int zyb_read_from_BIO(BIO *bio, unsigned char **buf, size_t *len);
// Reads a whole file into one library buffer. 0, ZYB_ERR_PARAM, ZYB_ERR_FAILED or ZYB_ERR_MEMORY.
int zyb_load_data_from_file(const char *name, unsigned char **buf, size_t *len);
// OpenSSL's object for a long name, or a temporary object (NID ZYB_TMP_OBJ_NID) for a dotted
// OID; NULL otherwise. Release with ASN1_OBJECT_free.
ASN1_OBJECT *create_object_from_string(const char *text);
// A text for a log line: the text, or "(null)" for none.
inline const char *zyb_or_null(const char *text) { return text != nullptr ? text : "(null)"; }
// Cuts trailing bytes of `set` (and NUL bytes) from text; the examined length is *len when
// given (and decreased per cut byte), else strlen(text).
void zyb_rtrim(char *text, const char *set, uint32_t *len);
// A fixed-size text field of a PKCS#11 structure (slot description, serial number, label, ...):
// the `len` bytes up to the first NUL, with the trailing blanks that pad the field cut.
std::string zyb_padded_text(const unsigned char *bytes, size_t len);
// A memory BIO holding len bytes of data (an empty one for no bytes); NULL after the error record
// `new_failed` or "BIO_write failed".
platform::bio_ptr zyb_memory_bio(const unsigned char *data, size_t len, const char *new_failed);
// *out = the directory of the library's own module file, "/" and `name` (a library buffer).
// 0, ZYB_ERR_PARAM, ZYB_ERR_FAILED (own path unknown) or ZYB_ERR_MEMORY.
int path_beside_module(char **out, const char *name);
// Wide text -> big-endian UTF-16 bytes (no terminator) in out[size]. Byte count or -1.
int wchar_str2utf16be(const zyb_wchar_t *text, unsigned char *out, int size);
// in_len / 2 big-endian units -> native wide text with a terminator in out (in_len / 2 + 1
// units). Byte length of the result up to its first zero, or -1.
int utf16be2wchar_str(const unsigned char *in, int in_len, zyb_wchar_t *out);
// Content bytes of an ASN.1 string of format *format (unknown formats become ZYB_BMPSTRING)
// for a subject value, in out[size]. Byte count or -1.
int convert_wchar_to_ASN1_format(const zyb_wchar_t *value, unsigned char *format, unsigned char *out, int size);
// Number of UTF-16 units before the terminator.
size_t zyb_wcslen(const zyb_wchar_t *text);
// The non-empty parts of `text` between `separator` characters, in order.
std::vector<std::string> zyb_split_text(const char *text, char separator);

// ---------------------------------------------------------------------------------------------
// Container identifiers

#define ZYB_CONTAINER_ID_MAX 255
#define ZYB_ENGINE_ID_MAX 255
#define ZYB_PIN_MAX 1023
#define ZYB_KEY_ID_MAX 255

// An owned NUL-terminated text of a library allocation (released with zyb_mem_free).
using zyb_text = platform::owned<char, zyb_mem_free>;

// What a container_id names, filled by check_container_name_w. The context owns its engine texts
// and wipes its PIN when it is destroyed or moved from; it is moved, never copied. It points into
// zyb_records, so it must not outlive the next zyb_create.
struct zyb_container_ctx {
  int type = 0;                                      // ZYB_CRYPTO_PKCS11 or ZYB_CRYPTO_CAPI
  zyb_text engine_path;                              // engine module beside the library
  zyb_text engine_id;                                // "gostcard-<alias>-<slot>" or "varnock-<alias>"
  int slot = 0;                                      // "pkcs11": slot number; "capi": -1
  char pin[ZYB_PIN_MAX + 1] = {};                    // code page 1251, empty when none was given
  char key_id[ZYB_KEY_ID_MAX + 1] = {};              // key id or key container name, may be empty
  zyb_record *record = nullptr;                      // the record whose alias begins the id
  char container_id[ZYB_CONTAINER_ID_MAX + 1] = {};  // the whole id in code page 1251

  zyb_container_ctx() = default;
  zyb_container_ctx(const zyb_container_ctx &) = delete;
  zyb_container_ctx &operator=(const zyb_container_ctx &) = delete;
  zyb_container_ctx(zyb_container_ctx &&other) noexcept;
  zyb_container_ctx &operator=(zyb_container_ctx &&other) noexcept;
  ~zyb_container_ctx();
  // Exchanges the whole contents of two contexts in place.
  void swap(zyb_container_ctx &other) noexcept;
  // Releases the texts and wipes the PIN in place: the context is empty, as a new one.
  void clear() noexcept;
};

// Parses a wide container_id (and converts the PIN) into ctx. 0 or an error code.
int check_container_name_w(const zyb_wchar_t *container_id, zyb_container_ctx *ctx, const zyb_wchar_t *pin);
// The same for code page 1251 texts; ctx->container_id is already set.
int check_container_name(const char *container_id, zyb_container_ctx *ctx, const char *pin);
// Splits the id into record, slot and key id. 0, ZYB_ERR_PARAM or ZYB_ERR_CONTAINER_NOT_FOUND.
int parse_container_uname(const char *container_id, zyb_container_ctx *ctx);
// Releases the context's texts and wipes its PIN; the context is empty afterwards (its
// destructor's work).
void release_container_ctx(zyb_container_ctx *ctx);
