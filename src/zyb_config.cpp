// Library start-up: zyb_create reads the configuration (file or built-in text), sets up the log
// and fills the process-wide crypto records; zyb_init_openssl prepares OpenSSL once.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include "platform/filesys.h"
#include "zyb_internal.h"

zyb_record *zyb_records = nullptr;
int zyb_records_count = 0;
uint8_t zyb_flags = 0;
bool zyb_openssl_init_mark = true;

namespace {

// Reads the configuration file. It is opened without waiting (a FIFO at the name would otherwise
// stall the open for ever) and must be a regular file; anything else counts as a file that cannot
// be read. A link to a regular file is read as before: the file lies in the plug-in's own folder,
// and an installation may link its configuration there. true when it parses.
bool read_config_file(config_t *config, const char *config_path, const char **error_file) {
  *error_file = nullptr;
  FILE *file = platform::open_regular_file(config_path);
  if (file == nullptr) return false;
  const bool ok = config_read(config, file) == CONFIG_TRUE;
  fclose(file);
  // A parse error of the file itself names the file, as reading it by name would.
  if (!ok && config_error_type(config) == CONFIG_ERR_PARSE) *error_file = config_path;
  return ok;
}

// Reads the file or, when it cannot be read, the built-in text. 0, or -1 when neither parses.
int read_config(config_t *config, const char *config_path) {
  const char *error_file = nullptr;
  if (read_config_file(config, config_path, &error_file)) return 0;
  const char *named = config_error_file(config);
  zyb_error("Config read %s:%d - %s", zyb_or_null(named != nullptr ? named : error_file), config_error_line(config),
            zyb_or_null(config_error_type(config) == CONFIG_ERR_NONE ? "file I/O error" : config_error_text(config)));
  zyb_debug("Using internal configuration instead");
  if (config_read_string(config, zyb_default_config) == CONFIG_TRUE) return 0;
  zyb_error("Internal config read error %s:%d - %s", zyb_or_null(config_error_file(config)), config_error_line(config),
            zyb_or_null(config_error_text(config)));
  return -1;
}

int log_missing_key(int index, const char *key) {
  zyb_error("check_zyb_record: config params with number [%d] not contained '%s'", index, key);
  return -1;
}

}  // namespace

int zyb_atoi(const char *text) {
  if (text == nullptr) return 0;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

char *zyb_mem_strdup(const char *text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(zyb_mem_alloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

void free_zyb_record_array(zyb_record *records, int count) {
  if (records == nullptr) return;
  for (int i = 0; i < count; ++i) {
    zyb_mem_free(records[i].name);
    zyb_mem_free(records[i].alias);
    zyb_mem_free(records[i].type);
    zyb_mem_free(records[i].path);
    zyb_mem_free(records[i].provider_num);
  }
  zyb_mem_free(records);
}

void free_zyb_records() {
  free_zyb_record_array(zyb_records, zyb_records_count);
  zyb_records = nullptr;
  zyb_records_count = 0;
}

int init_log(const config_t *config) {
  zyb_debug("func: init_log");
  const config_setting_t *log = config_lookup(config, "log");
  if (log == nullptr) {
    zyb_error("Config element 'log' not found");
    zyb_debug("init_zyb_records result [%d]", ZYB_ERR_CONFIG);
    return ZYB_ERR_CONFIG;
  }
  const char *level = nullptr;
  if (config_setting_lookup_string(log, "level", &level) != CONFIG_TRUE) {
    zyb_error("Config element 'log.level' not found");
    zyb_debug("init_zyb_records result [%d]", ZYB_ERR_CONFIG);
    return ZYB_ERR_CONFIG;
  }
  if (strcmp(level, "DEBUG") == 0) {
    zyb_log_level = ZYB_LOG_DEBUG;
  } else if (strcmp(level, "INFO") == 0) {
    zyb_log_level = ZYB_LOG_INFO;
  } else if (strcmp(level, "ERROR") == 0) {
    zyb_log_level = ZYB_LOG_ERROR;
  } else {
    zyb_error("Log level '%s' not supported", level);
    zyb_debug("init_zyb_records result [%d]", ZYB_ERR_CONFIG);
    return ZYB_ERR_CONFIG;
  }
  const char *text = nullptr;
  if (config_setting_lookup_string(log, "size", &text) == CONFIG_TRUE) {
    int size = zyb_atoi(text);
    if (size == 0) {
      zyb_error("Log Size '%s' incorrect", text);
      zyb_debug("init_zyb_records result [%d]", ZYB_ERR_CONFIG);
      return ZYB_ERR_CONFIG;
    }
    zyb_log_max_size = size;
  }
  if (config_setting_lookup_string(log, "roll_count", &text) == CONFIG_TRUE) {
    int count = zyb_atoi(text);
    if (count == 0) {
      zyb_error("Log param for Roll Count '%s' incorrect", text);
      zyb_debug("init_zyb_records result [%d]", ZYB_ERR_CONFIG);
      return ZYB_ERR_CONFIG;
    }
    zyb_log_roll_count = count;
  }
  zyb_debug("init_zyb_records result [%d]", 0);
  return 0;
}

int check_zyb_record(const config_setting_t *entry, int index) {
  const char *value = nullptr;
  for (const char *key : {"name", "alias", "type"}) {
    if (config_setting_lookup_string(entry, key, &value) != CONFIG_TRUE) return log_missing_key(index, key);
  }
  // `value` is the type now.
  if (strcmp(value, "pkcs11") == 0) {
    if (config_setting_lookup_string(entry, ZYB_P11_LIB_KEY, &value) != CONFIG_TRUE)
      return log_missing_key(index, ZYB_P11_LIB_KEY);
  } else if (strcmp(value, "capi") == 0) {
    for (const char *key : {"provider_name", "provider_num"}) {
      if (config_setting_lookup_string(entry, key, &value) != CONFIG_TRUE) return log_missing_key(index, key);
    }
  } else {
    zyb_error("Param type [%s] in param number [%d] not supported", value, index);
    return -1;
  }
  return 0;
}

int fill_zyb_record(char **field, const char *text) {
  char *copy = zyb_mem_strdup(text);
  if (field == nullptr || copy == nullptr) {
    zyb_mem_free(copy);
    zyb_error("fill_zyb_record: malloc failed");
    return 1;
  }
  *field = copy;
  return 0;
}

namespace {

// The fill pass over one checked entry.
int fill_one_record(const config_setting_t *entry, zyb_record *record) {
  const char *name = nullptr, *alias = nullptr, *type = nullptr;
  config_setting_lookup_string(entry, "name", &name);
  config_setting_lookup_string(entry, "alias", &alias);
  config_setting_lookup_string(entry, "type", &type);
  if (fill_zyb_record(&record->name, name) || fill_zyb_record(&record->alias, alias) ||
      fill_zyb_record(&record->type, type))
    return -1;
  const char *path = nullptr;
  if (strcmp(type, "pkcs11") == 0) {
    config_setting_lookup_string(entry, ZYB_P11_LIB_KEY, &path);
    return fill_zyb_record(&record->path, path) ? -1 : 0;
  }
  const char *num = nullptr;
  config_setting_lookup_string(entry, "provider_name", &path);
  config_setting_lookup_string(entry, "provider_num", &num);
  if (fill_zyb_record(&record->path, path) || fill_zyb_record(&record->provider_num, num)) return -1;
  return 0;
}

}  // namespace

int init_zyb_records(const config_t *config, zyb_record *records) {
  zyb_debug("func: init_zyb_records");
  const config_setting_t *params = config_lookup(config, "params");
  if (records != nullptr) {
    int n = params != nullptr ? config_setting_length(params) : 0;
    zyb_debug("params count: %d", n);
    for (int i = 0; i < n; ++i) {
      if (fill_one_record(config_setting_get_elem(params, i), &records[i]) != 0) return -1;
    }
    zyb_debug("init_zyb_records result [%d]", n);
    return n;
  }

  int count = -1;
  if (params == nullptr) {
    zyb_error("Config element 'params' not found");
    zyb_debug("init_zyb_records result [%d]", -1);
  } else {
    int n = config_setting_length(params);
    zyb_debug("params count: %d", n);
    if (n < 1) {
      zyb_debug("init_zyb_records result [%d]", n);
      count = n;
    } else {
      int i = 0;
      while (i < n && check_zyb_record(config_setting_get_elem(params, i), i) == 0) ++i;
      count = i == n ? n : -1;
      zyb_debug("init_zyb_records result [%d]", count);
    }
  }
  zyb_debug("Config records were read from config: %d", count);
  if (count == 0) zyb_debug("Config read OK. No records initiated");
  return count;
}

namespace {

// The configuration's log settings and records, read from the file (or the built-in text): the
// records replace the process's records only when every one of them was read. ZYB_OK or
// ZYB_ERR_CONFIG.
int read_config_records(config_t *config, const char *config_path) {
  if (read_config(config, config_path) != 0) return ZYB_ERR_CONFIG;
  zyb_debug("got config, initializing log");
  if (init_log(config) != 0) {
    zyb_error("Error init log");
    return ZYB_ERR_CONFIG;
  }
  zyb_debug("log initialized");
  int n = init_zyb_records(config, nullptr);
  if (n <= 0) return ZYB_ERR_CONFIG;
  // The new array replaces the current one, whatever the fill pass brings.
  free_zyb_records();
  zyb_record *records = static_cast<zyb_record *>(zyb_mem_calloc(static_cast<size_t>(n), sizeof(zyb_record)));
  if (records == nullptr) {
    zyb_error("zyb_records malloc failed");
    return ZYB_ERR_CONFIG;
  }
  if (init_zyb_records(config, records) != n) {
    free_zyb_record_array(records, n);
    return ZYB_ERR_CONFIG;
  }
  zyb_records = records;
  zyb_debug("Config read OK. Initiated config records: %d", n);
  zyb_records_count = n;
  return ZYB_OK;
}

}  // namespace

int zyb_create(const char *config_path, const char *log_dir, uint8_t flags) {
  // The log goes to the new directory from the call's first line on.
  if (log_dir != nullptr) {
    size_t n = strlen(log_dir);
    if (n >= 1 && n <= ZYB_LOG_DIR_MAX) memcpy(zyb_log_dir, log_dir, n + 1);
  }
  snprintf(zyb_log_path, sizeof(zyb_log_path), "%s/%s", zyb_log_dir, ZYB_LOG_FILE_NAME);
  return zyb_entry<zyb_on_token_loss::report>("zyb_create", [&] {
    srand(static_cast<unsigned>(time(nullptr)));
    zyb_debug("initializing config");
    config_t config;
    config_init(&config);
    zyb_debug("config initialized, trying to acquire config file %s", zyb_or_null(config_path));
    const int result = read_config_records(&config, config_path);
    if (result != ZYB_OK) free_zyb_records();
    config_destroy(&config);
    zyb_flags = flags;
    return result;
  });
}

void zyb_init_openssl() {
  if (!zyb_openssl_init_mark) return;
  zyb_debug("func: zyb_init_openssl with with INIT flag");
  // OpenSSL 3 has no memory-debug hooks; these two calls load the error strings, every cipher
  // and digest and the dynamic engine loader, and the SSL error strings.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_ENGINE_DYNAMIC,
                      nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  zyb_openssl_init_mark = false;
  zyb_debug("zyb_init_openssl result [done]");
}
