// Container identifiers: "<alias>/<slot>/<key id>" for a PKCS#11 record, "<alias>/<container
// name with slashes>" for a CryptoAPI record; parsed against the crypto records into a
// zyb_container_ctx.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zyb_internal.h"

namespace {

void copy_text(char *dst, size_t dst_size, const std::string &src) { snprintf(dst, dst_size, "%s", src.c_str()); }

}  // namespace

void zyb_mem_free_secret(char *text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, strlen(text));
  zyb_mem_free(text);
}

std::vector<std::string> zyb_split_text(const char *text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = text;; ++p) {
    if (*p == separator || *p == '\0') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part.push_back(*p);
    }
  }
  return parts;
}

void release_container_ctx(zyb_container_ctx *ctx) {
  if (ctx == nullptr) return;
  ctx->engine_path.reset();
  ctx->engine_id.reset();
  ctx->type = 0;
  ctx->slot = 0;
  ctx->record = nullptr;
  OPENSSL_cleanse(ctx->pin, sizeof(ctx->pin));
  OPENSSL_cleanse(ctx->key_id, sizeof(ctx->key_id));
  OPENSSL_cleanse(ctx->container_id, sizeof(ctx->container_id));
}

zyb_container_ctx::zyb_container_ctx(zyb_container_ctx &&other) noexcept {
  // The context moved from is left with this one's empty start; its PIN bytes are wiped once more
  // with OPENSSL_cleanse, whose stores no optimisation leaves out.
  swap(other);
  OPENSSL_cleanse(other.pin, sizeof(other.pin));
}

zyb_container_ctx &zyb_container_ctx::operator=(zyb_container_ctx &&other) noexcept {
  // What this context held leaves with `taken` and is released (its PIN wiped) there.
  zyb_container_ctx taken(std::move(other));
  swap(taken);
  return *this;
}

zyb_container_ctx::~zyb_container_ctx() { clear(); }

void zyb_container_ctx::clear() noexcept { release_container_ctx(this); }

void zyb_container_ctx::swap(zyb_container_ctx &other) noexcept {
  // In place, byte by byte: no third copy of either PIN is left behind.
  std::swap(type, other.type);
  engine_path.swap(other.engine_path);
  engine_id.swap(other.engine_id);
  std::swap(slot, other.slot);
  std::swap_ranges(pin, pin + sizeof(pin), other.pin);
  std::swap_ranges(key_id, key_id + sizeof(key_id), other.key_id);
  std::swap(record, other.record);
  std::swap_ranges(container_id, container_id + sizeof(container_id), other.container_id);
}

int parse_container_uname(const char *container_id, zyb_container_ctx *ctx) {
  if (container_id == nullptr || ctx == nullptr) {
    zyb_error("parse_container_uname: parsing error");
    return ZYB_ERR_PARAM;
  }
  std::vector<std::string> parts = zyb_split_text(container_id, '/');
  if (parts.empty()) {
    zyb_error("parse_container_uname: parsing error");
    return ZYB_ERR_PARAM;
  }
  zyb_record *record = nullptr;
  for (int i = 0; i < zyb_records_count; ++i) {
    if (parts[0] == zyb_records[i].alias) {
      record = &zyb_records[i];
      break;
    }
  }
  if (record == nullptr) {
    zyb_error("parse_container_uname: Crypto for container '%s' not found", parts[0].c_str());
    return ZYB_ERR_CONTAINER_NOT_FOUND;
  }
  ctx->record = record;
  ctx->key_id[0] = '\0';
  if (strcmp(record->type, "pkcs11") == 0) {
    if (parts.size() < 2) {
      zyb_error("parse_container_uname: Slot must be specified for PKCS11 container: '%s'", container_id);
      return ZYB_ERR_CONTAINER_NOT_FOUND;
    }
    ctx->slot = zyb_atoi(parts[1].c_str());
    if (parts.size() >= 3) copy_text(ctx->key_id, sizeof(ctx->key_id), parts[2]);
    return 0;
  }
  ctx->slot = -1;
  std::string name;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) name += "/";
    name += parts[i];
  }
  copy_text(ctx->key_id, sizeof(ctx->key_id), name);
  return 0;
}

int check_container_name(const char *container_id, zyb_container_ctx *ctx, const char *pin) {
  if (ctx == nullptr || container_id == nullptr) return ZYB_ERR_PARAM;
  if (zyb_records_count == 0) return ZYB_ERR_CONFIG_UNKNOWN;
  if (int result = parse_container_uname(container_id, ctx)) {
    zyb_error("check_container_name: format container_id '%s' not supported", container_id);
    return result;
  }
  const bool pkcs11 = strcmp(ctx->record->type, "pkcs11") == 0;
  ctx->type = pkcs11 ? ZYB_CRYPTO_PKCS11 : ZYB_CRYPTO_CAPI;
  // Engine modules lie beside the library; dlopen adds no extension to a path, so the file
  // name carries it.
  char *path = nullptr;
  if (int result = path_beside_module(&path, pkcs11 ? "gostcard.so" : "varnock.so")) return result;
  zyb_text engine_path(path);
  char id[ZYB_ENGINE_ID_MAX + 2];
  int id_len = pkcs11 ? snprintf(id, sizeof(id), "%s-%s-%d", "gostcard", ctx->record->alias, ctx->slot)
                      : snprintf(id, sizeof(id), "%s-%s", "varnock", ctx->record->alias);
  if (id_len < 0 || id_len > ZYB_ENGINE_ID_MAX) return ZYB_ERR_PARAM;
  zyb_text engine_id(zyb_mem_strdup(id));
  if (!engine_id) return ZYB_ERR_MEMORY;
  ctx->engine_path = std::move(engine_path);
  ctx->engine_id = std::move(engine_id);
  if (pin != nullptr)
    copy_text(ctx->pin, sizeof(ctx->pin), pin);
  else
    ctx->pin[0] = '\0';
  return 0;
}

int check_container_name_w(const zyb_wchar_t *container_id, zyb_container_ctx *ctx, const zyb_wchar_t *pin) {
  if (ctx == nullptr) return ZYB_ERR_PARAM;
  // Every parse starts from an empty context, whatever the context held before.
  ctx->clear();
  char *narrow_id = nullptr;
  const int id_converted = zyb_unicode_to_cp1251(container_id, &narrow_id);
  const zyb_text id(narrow_id);
  if (id_converted != 0) return id_converted;
  if (strlen(id.get()) > ZYB_CONTAINER_ID_MAX) return ZYB_ERR_PARAM;
  copy_text(ctx->container_id, sizeof(ctx->container_id), id.get());
  // The narrow copy of the PIN is wiped when it is freed.
  platform::owned<char, zyb_mem_free_secret> narrow_pin;
  if (pin != nullptr) {
    char *converted = nullptr;
    const int pin_converted = zyb_unicode_to_cp1251(pin, &converted);
    narrow_pin.reset(converted);
    if (pin_converted != 0) return pin_converted;
    if (strlen(narrow_pin.get()) > ZYB_PIN_MAX) return ZYB_ERR_PARAM;
  }
  return check_container_name(id.get(), ctx, narrow_pin.get());
}
