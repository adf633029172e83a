/*
 * Parses the provider table file named by the environment variable into Provider records, and
 * looks a provider up by name and type. Each call rereads the file, so a test can change the table
 * between calls.
 */
#include "capi_table.h"

#include <cstdlib>
#include <fstream>

namespace zybcapi {

namespace {

// Splits on every "|" and keeps empty fields: "75|a||m" gives four fields with the third empty,
// and a line without "|" gives one field.
std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return fields;
}

// Fails on empty text or on trailing characters, e.g. "12x", and leaves *out unchanged when it
// fails.
bool parse_number(const std::string &text, unsigned long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  unsigned long value = strtoul(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace

std::vector<Provider> read_table() {
  std::vector<Provider> table;
  const char *path = getenv(kTableVariable);
  if (path == nullptr || *path == '\0') return table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split(line);
    Provider p;
    unsigned long type = 0;
    // Skips the line when it has fewer than two fields, a type that is not a decimal number in
    // 1..UINT32_MAX, or an empty name.
    if (f.size() < 2 || !parse_number(f[0], &type) || type == 0 || type > UINT32_MAX || f[1].empty()) continue;
    p.type = static_cast<uint32_t>(type);
    p.name = f[1];
    p.reported_name = f.size() > 2 && !f[2].empty() ? f[2] : f[1];
    if (f.size() > 3) p.module = f[3];
    // A slot field that is present but not a number drops the whole line, not just the slot.
    if (f.size() > 4 && !parse_number(f[4], &p.slot)) continue;
    if (f.size() > 5) p.pin = f[5];
    table.push_back(p);
  }
  return table;
}

// Rereads the table on every call and returns the first match in file order.
bool find_provider(const std::string &name, uint32_t type, Provider *out) {
  for (const Provider &p : read_table()) {
    if (p.name == name && p.type == type) {
      if (out != nullptr) *out = p;
      return true;
    }
  }
  return false;
}

}  // namespace zybcapi
