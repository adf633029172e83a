// Small helpers shared by the test rooms: hex text, whole-file reads, values from the `openssl`
// command in a process of its own, and what child processes need in a sanitizer build.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace testcommon {

// Hex text (lower case) of bytes.
inline std::string to_hex(const unsigned char *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

// Reads a whole file ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prefix of a shell command whose program is built elsewhere but loads one of our modules
// (pkcs11-tool loading the software token, a browser loading the plug-in): in a sanitizer build
// such a program needs the sanitizer runtime preloaded, or the module cannot start. Every error
// in the process still ends it; only the leak check is off, since the leaks of a program that is
// not ours are not ours to fix (our modules' leaks are checked in our own test programs). ""
// in other builds. Example: preload_sanitizer() + "pkcs11-tool --module ...".
inline std::string preload_sanitizer() {
#ifdef ZYB_SANITIZER_PRELOAD
  return "LD_PRELOAD=" ZYB_SANITIZER_PRELOAD " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ";
#else
  return "";
#endif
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

}  // namespace testcommon
