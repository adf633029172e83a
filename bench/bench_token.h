// Key material of the benchmark on the software token.
#pragma once

#include <string>

namespace bench {

// Generates a GOST R 34.10-2001 key pair with CKA_ID and label `key_id` on the token in `slot`
// through the key store of a gostcard instance of this process, makes a self-signed certificate
// for it (signed on the token) and stores the certificate on the token under the same key id.
// Runs in a process of its own before the core library opens the token. `log_dir` receives the
// engine's log. Empty on success, else what failed.
std::string make_key_and_certificate(const std::string &log_dir, long slot, const std::string &user_pin,
                                     const std::string &key_id);

}  // namespace bench
