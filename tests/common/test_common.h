// Small helpers shared by the test rooms: hex text, whole-file reads and values from the
// `openssl` command in a process of its own.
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
