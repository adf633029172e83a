// The configuration text read at zyb_create: any file content, read from a memory file through
// its /proc/self/fd path, with the log in a private scratch folder. zyb_create either loads
// records whose fields are all set, and a container_id of the first record's alias then parses,
// or fails with ZYB_ERR_CONFIG and leaves no record.
//
// The log settings start from their defaults for every input, so that a run does not depend on
// the inputs before it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core_fuzz.h"

namespace {

int config_fd = -1;
std::string config_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  config_fd = memfd_create("zyb.cfg", MFD_CLOEXEC);
  FUZZ_CHECK(config_fd >= 0);
  config_path = "/proc/self/fd/" + std::to_string(config_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(ftruncate(config_fd, 0) == 0);
  FUZZ_CHECK(pwrite(config_fd, data, size, 0) == static_cast<ssize_t>(size));
  zyb_log_reset_settings();
  const int result = zyb_create(config_path.c_str(), fuzzcommon::scratch_dir().c_str(), ZYB_FLAG_P11_LOGOUT);
  if (result != ZYB_OK) {
    FUZZ_CHECK(result == ZYB_ERR_CONFIG);
    FUZZ_CHECK(zyb_records_count == 0 && zyb_records == nullptr);
    return 0;
  }
  FUZZ_CHECK(zyb_records_count > 0 && zyb_records != nullptr);
  for (int i = 0; i < zyb_records_count; ++i) {
    const zyb_record &r = zyb_records[i];
    FUZZ_CHECK(r.name != nullptr && r.alias != nullptr && r.type != nullptr && r.path != nullptr);
    const bool pkcs11 = strcmp(r.type, "pkcs11") == 0;
    FUZZ_CHECK(pkcs11 || strcmp(r.type, "capi") == 0);
    FUZZ_CHECK(pkcs11 == (r.provider_num == nullptr));
  }
  // The first record answers to its alias, when the alias is one part of a container_id.
  const zyb_record &first = zyb_records[0];
  const std::string id = std::string(first.alias) + "/1/key";
  if (!id.empty() && strchr(first.alias, '/') == nullptr && first.alias[0] != '\0' &&
      id.size() <= ZYB_CONTAINER_ID_MAX) {
    zyb_container_ctx ctx;
    snprintf(ctx.container_id, sizeof(ctx.container_id), "%s", id.c_str());
    const int parsed = check_container_name(id.c_str(), &ctx, nullptr);
    if (parsed == ZYB_OK) {
      FUZZ_CHECK(ctx.record != nullptr);
      FUZZ_CHECK(strcmp(ctx.record->alias, first.alias) == 0);
    } else {
      // Only an engine identifier over its limit (a very long alias) is refused.
      FUZZ_CHECK(parsed == ZYB_ERR_PARAM);
    }
  }
  return 0;
}
