// The hexadecimal APDU parser of zyb_scard_transmit (parse_hex_apdu): any text, parsed in place
// in a buffer of exactly its length. The APDU never grows past the text, and a text of hex digit
// pairs (blanks between them) gives exactly their bytes.
#include <cstring>
#include <string>
#include <vector>

#include "core_fuzz.h"
#include "test_common.h"
#include "zyb_scard.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  std::vector<unsigned char> text(data, data + size);
  const int n = parse_hex_apdu(size > 0 ? text.data() : nullptr, static_cast<int>(size));
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= size);

  // The bytes written as upper-case pairs with blanks parse back to themselves.
  const std::string pairs = size > 0 ? testcommon::to_hex(data, size, testcommon::HexCase::kUpper, " ") + " " : "";
  std::vector<unsigned char> hex(pairs.begin(), pairs.end());
  if (!hex.empty()) {
    FUZZ_CHECK(parse_hex_apdu(hex.data(), static_cast<int>(hex.size())) == static_cast<int>(size));
    FUZZ_CHECK(memcmp(hex.data(), data, size) == 0);
  }
  return 0;
}
