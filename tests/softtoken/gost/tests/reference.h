// Test helpers: the `openssl` command with the gost engine as a reference (always a child process,
// the engine never enters the test process), files in the scratch folder, hex, and just enough
// DER to write GOST R 34.10-2001 public keys and key transport blobs and to read them back.
#pragma once

#include "gost_prim.h"
#include "test_common.h"

#include <string>
#include <vector>

namespace gosttest {

using gostprim::Bytes;

// A fresh folder for the current test under $TEST_WORK_DIR (or /tmp), named after the test.
std::string scratch_dir();

struct RunResult {
  int status = -1;  // exit status, -1 when the process did not exit normally
  std::string out;  // stdout
  std::string err;  // stderr
};
// Runs `openssl <args>` through the shell; `env` is prepended as variable assignments
// (e.g. "CRYPT_PARAMS=1.2.643.2.2.31.1").
RunResult openssl(const std::string &args, const std::string &env = "");
// Empty when `openssl engine gost -t` reports the engine available, else the reason.
std::string gost_engine_problem();

using testcommon::read_bytes;
using testcommon::write_file;

using testcommon::to_hex;
Bytes unhex(const std::string &s);
Bytes reversed(Bytes b);
// Deterministic filler so failures reproduce.
Bytes pattern(size_t n, uint8_t seed);

// DER writing.
Bytes der(uint8_t tag, const Bytes &content);
Bytes der_oid(const std::string &dotted);
Bytes cat(std::initializer_list<Bytes> parts);
// SubjectPublicKeyInfo of a GOST R 34.10-2001 key: algorithm 1.2.643.2.2.19 with parameters
// SEQUENCE {curve OID, 1.2.643.2.2.30.1}; the BIT STRING holds an OCTET STRING with X||Y.
Bytes spki_gost2001(const std::string &curve_oid, const uint8_t pub[64]);
std::string pem(const std::string &label, const Bytes &der_bytes);

// DER reading: the TLVs directly inside `content`; false on malformed input.
struct Tlv {
  uint8_t tag = 0;
  Bytes value;
};
bool der_items(const Bytes &content, std::vector<Tlv> &out);
// The value of the outermost TLV of `der_bytes`.
bool der_unwrap(const Bytes &der_bytes, Tlv &out);

}  // namespace gosttest
