// Container identifiers: any wide container_id, with or without a PIN, parsed against the crypto
// records of a configuration with "pkcs11" and "capi" records (check_container_name_w). A parse
// either fails with one of its codes or fills a context whose texts stay within their fields.
//
// Input: byte 0 says whether a PIN is given (bit 0); the rest, as native UTF-16 units, is the
// container_id up to the first unit 0xFFFF, and the PIN after it.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core_fuzz.h"

namespace {

// Aliases of every kind: plain, with a Cyrillic letter (code page 1251 in the file), a "pkcs11"
// alias that is a prefix of another, and "capi" records.
const char kConfig[] =
    "log = { level = \"ERROR\"; };\n"
    "params = (\n"
    "  { name = \"Token\"; alias = \"JaCarta\"; type = \"pkcs11\"; lib_linux = \"libtoken.so\"; },\n"
    "  { name = \"Token 2\"; alias = \"JaCartaGOST\"; type = \"pkcs11\"; lib_linux = \"libtoken.so\"; },\n"
    "  { name = \"Cyrillic\"; alias = \"\xD2\xEE\xEA\xE5\xED\"; type = \"pkcs11\"; lib_linux = \"/x.so\"; },\n"
    "  { name = \"CSP\"; alias = \"VIPNet\"; type = \"capi\"; provider_name = \"CSP\"; provider_num = \"2\"; },\n"
    "  { name = \"CSP 2\"; alias = \"CryptoPro\"; type = \"capi\"; provider_name = \"P\"; provider_num = \"75\"; }\n"
    ");\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // zyb_create opens the core library's log.
  fuzzcommon::KeepFuzzerSignals keep;
  const std::string dir = fuzzcommon::scratch_dir();
  std::ofstream(dir + "/container.cfg") << kConfig;
  FUZZ_CHECK(zyb_create((dir + "/container.cfg").c_str(), dir.c_str(), 0) == ZYB_OK);
  FUZZ_CHECK(zyb_records_count == 5);
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool with_pin = (data[0] & 1) != 0;
  std::vector<zyb_wchar_t> units((size - 1) / 2);
  if (!units.empty()) memcpy(units.data(), data + 1, units.size() * 2);
  std::u16string id, pin;
  size_t i = 0;
  for (; i < units.size() && units[i] != 0xFFFF; ++i) id.push_back(units[i]);
  for (++i; i < units.size(); ++i) pin.push_back(units[i]);

  // Parsing must not rely on a clean context: this one holds what an earlier use left.
  zyb_container_ctx ctx;
  memset(&ctx.type, 0xA5, sizeof(ctx.type));
  memset(&ctx.slot, 0xA5, sizeof(ctx.slot));
  memset(ctx.pin, 0xA5, sizeof(ctx.pin));
  memset(ctx.key_id, 0xA5, sizeof(ctx.key_id));
  memset(ctx.container_id, 0xA5, sizeof(ctx.container_id));
  ctx.engine_path.reset(zyb_mem_strdup("stale path"));
  ctx.engine_id.reset(zyb_mem_strdup("stale id"));
  const int result = check_container_name_w(id.c_str(), &ctx, with_pin ? pin.c_str() : nullptr);
  if (result != ZYB_OK) {
    FUZZ_CHECK(result == ZYB_ERR_PARAM || result == ZYB_ERR_CONTAINER_NOT_FOUND || result == ZYB_ERR_ENCODING);
    return 0;
  }
  FUZZ_CHECK(ctx.record != nullptr && ctx.engine_path != nullptr && ctx.engine_id != nullptr);
  FUZZ_CHECK(memchr(ctx.key_id, 0, sizeof(ctx.key_id)) != nullptr);
  FUZZ_CHECK(memchr(ctx.pin, 0, sizeof(ctx.pin)) != nullptr);
  FUZZ_CHECK(memchr(ctx.container_id, 0, sizeof(ctx.container_id)) != nullptr);
  FUZZ_CHECK(strlen(ctx.engine_id.get()) <= ZYB_ENGINE_ID_MAX);
  if (!with_pin) FUZZ_CHECK(ctx.pin[0] == '\0');
  if (ctx.type == ZYB_CRYPTO_PKCS11) {
    FUZZ_CHECK(strcmp(ctx.record->type, "pkcs11") == 0);
    FUZZ_CHECK(strncmp(ctx.engine_id.get(), "gostcard-", 9) == 0);
  } else {
    FUZZ_CHECK(ctx.type == ZYB_CRYPTO_CAPI && ctx.slot == -1);
    FUZZ_CHECK(strncmp(ctx.engine_id.get(), "varnock-", 8) == 0);
  }
  return 0;
}
