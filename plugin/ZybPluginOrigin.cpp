// Which pages may name local files. Signing a file, building a display message from one and
// loading a certificate file read the user's files; a page of any site could otherwise read
// them through the plug-in. Only pages whose origin (scheme, host, port) the setting
// "trusted_origins" of zyb.cfg lists may name files; data that a page gives itself stays open to
// every page.
#include <libconfig.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZybPluginAPI.h"
#include "platform/filesys.h"
#include "ZybPluginOrigin.h"

namespace {

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host as a browser's location gives it: printable ASCII (a browser gives an international
// name in its ASCII form) without the characters that end or split an authority.
bool plain_host(const std::string &host) {
  if (host.empty()) return false;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\' || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

// Splits `url` into its origin and what follows the authority. False for a URL without an origin
// of its own (no scheme, a scheme other than http, https and file, no host, a bad port).
bool split_origin(const std::string &url, std::string &origin, std::string &rest) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(url[0])) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!is_alpha(url[i]) && !is_digit(url[i]) && url[i] != '+' && url[i] != '-' && url[i] != '.') return false;
  const std::string scheme = lower(url.substr(0, colon));
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  const size_t start = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string authority = url.substr(start, end - start);
  rest = url.substr(end);
  // Every local file page shares the one origin "file://", whatever host its URL names.
  if (scheme == "file") {
    origin = "file://";
    return true;
  }
  if (scheme != "http" && scheme != "https") return false;
  if (authority.find('\\') != std::string::npos) return false;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  std::string host = authority, port;
  const size_t port_colon = authority[0] == '[' ? authority.find("]:") : authority.find(':');
  if (authority[0] == '[' && authority.back() != ']' && port_colon == std::string::npos) return false;
  if (port_colon != std::string::npos) {
    const size_t skip = authority[0] == '[' ? 1 : 0;
    host = authority.substr(0, port_colon + skip);
    port = authority.substr(port_colon + skip + 1);
  }
  if (!plain_host(host) || port.size() > 5) return false;
  for (char c : port)
    if (!is_digit(c)) return false;
  const long number = port.empty() ? (scheme == "http" ? 80 : 443) : std::strtol(port.c_str(), nullptr, 10);
  if (number < 1 || number > 65535) return false;
  // The default port of the scheme counts as that port: it is left out, as browsers leave it.
  const long default_port = scheme == "http" ? 80 : 443;
  origin = scheme + "://" + lower(host) + (number == default_port ? "" : ":" + std::to_string(number));
  return true;
}

// Reads the configuration file as the core library does: opened without waiting (a FIFO at the
// name would otherwise stall the open for ever) and only when it is a regular file. true when it
// parses.
bool read_config_file(config_t *config, const char *config_file) {
  FILE *file = platform::open_regular_file(config_file);
  if (file == nullptr) return false;
  const bool ok = config_read(config, file) == CONFIG_TRUE;
  fclose(file);
  return ok;
}

// Whether `entry` (an entry that split_origin took for "file://") names a host after "file://".
// Local file pages share one origin whatever host their URL names, so such an entry cannot stand
// for one file server: it is no origin.
bool file_entry_with_host(const std::string &entry) {
  const size_t start = entry.find(':') + 3;
  return start < entry.size() && entry.find_first_of("/?#", start) != start;
}

}  // namespace

namespace zybplugin {

std::string url_origin(const std::string &url) {
  std::string origin, rest;
  return split_origin(url, origin, rest) ? origin : std::string();
}

std::vector<std::string> read_trusted_origins(const char *config_file) {
  std::vector<std::string> origins;
  config_t config;
  config_init(&config);
  // A file that cannot be read trusts no origin (the core library then works on its built-in
  // configuration, which names none either).
  const config_setting_t *list =
      read_config_file(&config, config_file) ? config_lookup(&config, "trusted_origins") : nullptr;
  if (list != nullptr && !config_setting_is_array(list) && !config_setting_is_list(list)) {
    zyb_error("trusted_origins: not a list of origins; no origin is trusted");
    list = nullptr;
  }
  const int count = list != nullptr ? config_setting_length(list) : 0;
  for (int i = 0; i < count; ++i) {
    const char *text = config_setting_get_string(config_setting_get_elem(list, static_cast<unsigned>(i)));
    std::string origin, rest;
    // An entry is an origin alone: "scheme://host[:port]", at most with a closing "/".
    if (text == nullptr || !split_origin(text, origin, rest) || (!rest.empty() && rest != "/") ||
        (origin == "file://" && file_entry_with_host(text))) {
      zyb_error("trusted_origins: entry %d is no origin and is ignored", i + 1);
      continue;
    }
    origins.push_back(origin);
  }
  config_destroy(&config);
  return origins;
}

}  // namespace zybplugin

bool ZybPluginAPI::file_names_allowed() {
  const std::string origin = zybplugin::url_origin(m_host ? m_host->getPageLocation() : std::string());
  if (!origin.empty() &&
      std::find(m_trusted_origins.begin(), m_trusted_origins.end(), origin) != m_trusted_origins.end())
    return true;
  zyb_error("File names refused: the page origin %s is not among the trusted origins",
            origin.empty() ? "null" : origin.c_str());
  return false;
}
