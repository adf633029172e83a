// Provider table of the CryptoAPI stand-in: the CSPs "installed" on this machine for a test.
//
// The file named by the environment variable ZYB_CAPI_PROVIDERS holds one provider a line,
// fields separated by "|", "#" starting a comment line:
//
//   <type>|<name>[|<reported name>[|<PKCS#11 module>|<slot>|<PIN>]]
//
//   type            provider type, decimal (75 for the GOST providers)
//   name            the name CryptAcquireContextA accepts
//   reported name   what CryptGetProvParam(PP_NAME) answers (empty or missing: the name)
//   module, slot,   where the CSP engine stand-in keeps this provider's keys: a token slot of a
//   PIN             PKCS#11 module and the PIN the CSP holds for it
//
// Without the variable, or with a file that cannot be read, no provider is installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zybcapi {

struct Provider {
  uint32_t type = 0;
  std::string name;
  std::string reported_name;
  std::string module;
  unsigned long slot = 0;
  std::string pin;
};

// The environment variable naming the table file.
inline constexpr const char kTableVariable[] = "ZYB_CAPI_PROVIDERS";

// Reads the table (empty when there is none). Malformed lines are skipped.
std::vector<Provider> read_table();
// The provider of that name and type; false when the table has none.
bool find_provider(const std::string &name, uint32_t type, Provider *out);

}  // namespace zybcapi
