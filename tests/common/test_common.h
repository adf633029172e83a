// Small helpers shared by the test rooms: hex text, whole-file reads and writes, values from the
// `openssl` command (the gost engine) in a process of its own, and whether this is the sanitizer
// build.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The log writer's flush, when the engine log library is loaded with the program (weak: programs
// without it read files as they are).
extern "C" void scrivet_flush(void) __attribute__((weak));

namespace testcommon {

// The PINs that the tests give the software token's slots: the user's (also as the wide text
// of the core library's interface) and the security officer's.
inline constexpr const char kUserPin[] = "12345678";
inline constexpr char16_t kUserPinWide[] = u"12345678";
inline constexpr const char kSoPin[] = "87654321";

// Hex text of bytes: lower case by default (the form of the `openssl` command and of key ids),
// upper case for the forms of the engine's dumps and of card commands; `separator` goes between
// byte pairs ("AB CD EF").
enum class HexCase { kLower, kUpper };

inline std::string to_hex(const void *data, size_t len, HexCase letters = HexCase::kLower, const char *separator = "") {
  const char *digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// The same for the bytes of a string or a vector.
inline std::string to_hex(const std::string &bytes, HexCase letters = HexCase::kLower, const char *separator = "") {
  return to_hex(bytes.data(), bytes.size(), letters, separator);
}
inline std::string to_hex(const std::vector<unsigned char> &bytes, HexCase letters = HexCase::kLower,
                          const char *separator = "") {
  return to_hex(bytes.data(), bytes.size(), letters, separator);
}

// Has the process's log writer (when the program has one) write the records it holds: a test that
// reads, removes or replaces a log right after a call sees that call's records where they belong.
inline void flush_logs() {
  if (scrivet_flush != nullptr) scrivet_flush();
}

// The same for a copy of the libraries loaded with dlopen(RTLD_LOCAL), whose log writer the
// program's own symbols do not reach.
inline void flush_logs_of(void *library) {
  using flush_fn = void (*)(void);
  if (auto flush = reinterpret_cast<flush_fn>(dlsym(library, "scrivet_flush"))) flush();
}

// Reads a whole file ("" when it cannot be read), after flush_logs.
inline std::string read_file(const std::string &path) {
  flush_logs();
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True in a sanitizer build, where a program of ours cannot run under valgrind (LeakSanitizer
// reports the leaks there instead).
constexpr bool sanitizer_build() {
#ifdef ZYB_SANITIZE
  return true;
#else
  return false;
#endif
}

// Runs `openssl <args>` in a separate process and returns the hex value after the last "= " of
// its standard output ("" on failure). Example: reference_openssl("dgst -engine gost -md_gost94 f").
inline std::string reference_openssl(const std::string &args) {
  const std::string command = "openssl " + args + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  if (pclose(pipe) != 0) return "";
  const size_t at = output.rfind("= ");
  if (at == std::string::npos) return "";
  std::string value = output.substr(at + 2);
  value.erase(std::find_if(value.begin(), value.end(), [](char c) { return !isxdigit(c); }), value.end());
  return value;
}

// Reads a whole file as bytes (none when it cannot be read).
inline std::vector<unsigned char> read_bytes(const std::string &path) {
  const std::string data = read_file(path);
  return std::vector<unsigned char>(data.begin(), data.end());
}

// Writes a whole file (replacing it).
inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
inline void write_file(const std::string &path, const std::vector<unsigned char> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Exit status of `openssl <args>` run by the shell in a separate process, its output dropped.
inline int run_openssl(const std::string &args) { return system(("openssl " + args + " >/dev/null 2>&1").c_str()); }

// The gost engine's cipher `name` ("gost89": CFB, "gost89-cnt": counter mode) over `data` with a
// 32-byte key and an 8-byte IV, encrypting or decrypting, through files in `dir`; CFB with the
// CryptoPro A parameter set (CRYPT_PARAMS), the set of the token's cipher keys. Empty on failure.
inline std::vector<unsigned char> reference_cipher(const std::string &dir, const std::string &name,
                                                   const std::vector<unsigned char> &key,
                                                   const std::vector<unsigned char> &iv,
                                                   const std::vector<unsigned char> &data, bool encrypt = true) {
  const std::string in = dir + "/cipher-in.bin", out = dir + "/cipher-out.bin";
  write_file(in, data);
  std::remove(out.c_str());
  if (system(("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc " + std::string(encrypt ? "-e" : "-d") +
              " -engine gost -" + name + " -K " + to_hex(key.data(), key.size()) + " -iv " +
              to_hex(iv.data(), iv.size()) + " -in '" + in + "' -out '" + out + "' >/dev/null 2>&1")
                 .c_str()) != 0)
    return {};
  return read_bytes(out);
}

// VKO GOST R 34.10-2001 by the gost engine (`openssl pkeyutl -derive`): the key-encryption key of
// a private key file (PEM) and a peer's SubjectPublicKeyInfo (DER file) with an 8-byte UKM,
// through files in `dir`. Empty on failure.
inline std::vector<unsigned char> reference_vko(const std::string &dir, const std::string &priv_pem,
                                                const std::string &peer_der, const std::vector<unsigned char> &ukm) {
  const std::string out = dir + "/vko-kek.bin";
  std::remove(out.c_str());
  if (run_openssl("pkeyutl -engine gost -derive -inkey '" + priv_pem + "' -peerform DER -peerkey '" + peer_der +
                  "' -pkeyopt ukmhex:" + to_hex(ukm.data(), ukm.size()) + " -out '" + out + "'") != 0)
    return {};
  return read_bytes(out);
}

}  // namespace testcommon
