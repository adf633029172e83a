// Key material of the benchmark on the software token.
#pragma once

#include <string>
#include <vector>

namespace bench {

// For each of `key_ids`, generates a GOST R 34.10-2001 key pair with that CKA_ID and label on
// the token in `slot` through the key store of a gostcard instance of this process, makes a
// self-signed certificate for it (signed on the token) and stores the certificate on the token
// under the same key id. Runs in a process of its own before the core library opens the token.
// `log_dir` receives the engine's log. Empty on success, else what failed.
std::string make_keys_and_certificates(const std::string &log_dir, long slot, const std::string &user_pin,
                                       const std::vector<std::string> &key_ids);

}  // namespace bench
