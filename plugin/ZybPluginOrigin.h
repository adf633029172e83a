// Which pages may name local files: the origin of a page's URL and the trusted origins that the
// folder's configuration lists.
#pragma once

#include <string>
#include <vector>

namespace zybplugin {

// The origin "scheme://host[:port]" of a page's URL: scheme and host in lower case, the port
// left out when it is the scheme's default; "file://" for every file URL; "" for a URL without an
// origin of its own (another scheme, no host), which no setting can trust.
std::string url_origin(const std::string &url);

// The origins that the setting "trusted_origins" of the configuration file lists, each in the form
// of url_origin; an entry that is no origin (also "file://" with a host) is logged and left out.
// None when the file or the setting is missing, or the file is no regular file (never waited for).
std::vector<std::string> read_trusted_origins(const char *config_file);

}  // namespace zybplugin
