// The end of a token engine that a helper process started itself (the benchmark's and the tests'
// key tools): the token logged out, the login session closed, and the engine no longer the
// default of anything, unregistered and freed.
#pragma once

#include <openssl/engine.h>

namespace testcommon {

inline void finish_token_engine(ENGINE *e) {
  ENGINE_ctrl_cmd(e, "MAKE_LOGOUT", 0, nullptr, nullptr, 0);
  ENGINE_ctrl_cmd(e, "CLOSE_SESSION", 0, nullptr, nullptr, 0);
  ENGINE_set_default(e, 0);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  ENGINE_free(e);
}

}  // namespace testcommon
