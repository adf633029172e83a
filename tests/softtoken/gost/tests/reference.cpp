/*
 * Helpers for the GOST tests: they run the `openssl` command as a shell child process, reading its
 * stdout through a pipe and its stderr from a temporary file. They also give each test a fresh
 * scratch folder, parse hex, and produce repeatable filler bytes. A small DER writer builds GOST R
 * 34.10-2001 public keys as SubjectPublicKeyInfo and PEM, and a reader splits TLVs back out.
 */
#include "reference.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace gosttest {

// The folder name is "suite.test" with '/' replaced, so parameterised names become one path part.
// For example "Modes/Gost89KeyWrap" and "RoundTripAndTamperedInputsRefused/CryptoPro" give
// "Modes_Gost89KeyWrap.RoundTripAndTamperedInputsRefused_CryptoPro". An empty TEST_WORK_DIR counts
// as unset.
std::string scratch_dir() {
  const char *base = std::getenv("TEST_WORK_DIR");
  fs::path dir = fs::path(base && *base ? base : "/tmp") / "gostprim";
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char &c : name)
    if (c == '/') c = '_';
  dir /= name;
  // Leftovers from an earlier run of the same test are removed, so files read back always come
  // from this run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// popen captures only stdout, so stderr goes to a file created by mkstemp. The descriptor is
// closed at once because only the name is needed, by the shell redirect. If mkstemp fails, the
// result is status -1 with empty out and err. If popen fails, status stays -1 but err is still
// read.
RunResult openssl(const std::string &args, const std::string &env) {
  RunResult r;
  char tmpl[] = "/tmp/gostprim-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return r;
  close(fd);
  std::string cmd = (env.empty() ? "" : env + " ") + "openssl " + args + " 2>" + tmpl;
  FILE *p = popen(cmd.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A process ended by a signal reports -1 rather than an exit code.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.err = testcommon::read_file(tmpl);
  std::remove(tmpl);
  return r;
}

std::string gost_engine_problem() {
  RunResult r = openssl("engine gost -t");
  if (r.status == 0 && r.out.find("[ available ]") != std::string::npos) return "";
  return "the gost engine for openssl is not usable (scripts/install-deps.sh installs "
         "libengine-gost-openssl): " +
         r.out + r.err;
}

// Characters that are not hex digits are skipped, so "0a:Ff" gives {0x0a, 0xff}. A trailing odd
// nibble is dropped.
Bytes unhex(const std::string &s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// A linear congruential step per byte; each byte is bits 16..23 of the state. The same n and seed
// always give the same bytes.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}

// Short-form length below 0x80, otherwise long form: 0x80 | count, then the length in big-endian
// bytes. For example, 300 content bytes get the header tag 82 01 2C.
Bytes der(uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The first two arcs combine as 40*a+b, and each arc is written base-128 with the high bit set on
// all but its last byte. "1.2.643" gives 06 03 2A 85 03, since 643 = 5*128+3. Fewer than two arcs
// or a non-numeric part throws.
Bytes der_oid(const std::string &dotted) {
  std::vector<unsigned long> arcs;
  std::istringstream in(dotted);
  std::string part;
  while (std::getline(in, part, '.')) arcs.push_back(std::stoul(part));
  Bytes body;
  auto base128 = [&body](unsigned long v) {
    Bytes t{uint8_t(v & 0x7F)};
    for (v >>= 7; v; v >>= 7) t.insert(t.begin(), uint8_t(0x80 | (v & 0x7F)));
    body.insert(body.end(), t.begin(), t.end());
  };
  base128(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); i++) base128(arcs[i]);
  return der(0x06, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes spki_gost2001(const std::string &curve_oid, const uint8_t pub[64]) {
  Bytes alg = der(0x30, cat({der_oid("1.2.643.2.2.19"),
                             der(0x30, cat({der_oid(curve_oid), der_oid("1.2.643.2.2.30.1")}))}));
  Bytes key = der(0x04, Bytes(pub, pub + 64));
  // The leading zero is the BIT STRING's count of unused bits.
  Bytes bits = cat({Bytes{0x00}, key});  // no unused bits
  return der(0x30, cat({alg, der(0x03, bits)}));
}

std::string pem(const std::string &label, const Bytes &der_bytes) {
  // Room for EVP_EncodeBlock's output plus its terminating NUL; the resize then drops the NUL.
  std::string b64(4 * ((der_bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&b64[0]), der_bytes.data(),
                          int(der_bytes.size()));
  b64.resize(size_t(n));
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// Tags are single bytes only. A long-form length must use 1 to 4 bytes, so 0x80 (indefinite) is
// refused. The length is compared against the remaining bytes by subtraction, so i+len cannot
// overflow. On failure, out may hold the items parsed so far.
bool der_items(const Bytes &content, std::vector<Tlv> &out) {
  out.clear();
  size_t i = 0;
  while (i < content.size()) {
    if (i + 2 > content.size()) return false;
    Tlv t;
    t.tag = content[i++];
    size_t len = content[i++];
    if (len & 0x80) {
      size_t nb = len & 0x7F;
      if (nb == 0 || nb > 4 || i + nb > content.size()) return false;
      len = 0;
      while (nb--) len = len << 8 | content[i++];
    }
    if (len > content.size() - i) return false;
    t.value.assign(content.begin() + long(i), content.begin() + long(i + len));
    i += len;
    out.push_back(std::move(t));
  }
  return true;
}

bool der_unwrap(const Bytes &der_bytes, Tlv &out) {
  std::vector<Tlv> items;
  // Anything after the first TLV, or an empty input, makes this fail.
  if (!der_items(der_bytes, items) || items.size() != 1) return false;
  out = items[0];
  return true;
}

}  // namespace gosttest
