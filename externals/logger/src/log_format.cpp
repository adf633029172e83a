// Building the two record kinds: line records and hex dumps.
#include <cstdio>
#include <cstring>

#include "elog_internal.h"
#include "platform/localtime.h"

namespace scrivet {
namespace {

// Characters a record may carry before the closing "~" "\n" of a cut record.
constexpr int kCutAt = static_cast<int>(kRecordMax) - 2;  // 1021
// Bytes a hex dump shows at most: three characters each fill kRecordMax.
constexpr uint32_t kMaxHexBytes = kRecordMax / 3;  // 341

// Ends a record that did not fit: its first 1021 characters, "~" and "\n".
void cut_record(char *out) {
  out[kCutAt] = '~';
  out[kCutAt + 1] = '\n';
  out[kCutAt + 2] = '\0';
}

void print_unknown_logout() {
  std::printf("ERROR: Unknown value for logout\n");
  std::fflush(stdout);
}

bool source_too_long(const char *src_file) { return std::strlen(src_file) > kMaxPath; }

}  // namespace

size_t make_time_stamp(char *out, size_t size) {
  char stamp[platform::kTimeStampSize];
  size_t len = platform::format_local_time(stamp);
  if (size == 0) return 0;
  if (len >= size) len = size - 1;
  std::memcpy(out, stamp, len);
  out[len] = '\0';
  return len;
}

const char *source_base_name(const char *src_file) {
  const char *slash = std::strrchr(src_file, '/');
  return slash != nullptr ? slash + 1 : src_file;
}

namespace {

// Builds a text into a record buffer as snprintf would: at most kRecordMax characters are kept
// (and a NUL), while `len` counts every character asked for.
struct record_text {
  char *out;
  size_t len = 0;

  void add(const char *text, size_t n) {
    if (len < kRecordMax) {
      const size_t room = kRecordMax - len;
      std::memcpy(out + len, text, n < room ? n : room);
    }
    len += n;
  }
  void add(const char *text) { add(text, std::strlen(text)); }
  void end() { out[len < kRecordMax ? len : kRecordMax] = '\0'; }
};

// Decimal digits of a non-negative line number.
int digit_count(int value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

int format_line(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                const char *fmt, va_list args, size_t *length) {
  out[0] = '\0';
  if (length != nullptr) *length = 0;
  // One pass over the source path: its length (bounded) and where its base name starts.
  const char *base = src_file;
  size_t src_len = 0;
  for (const char *p = src_file; *p != '\0'; ++p) {
    if (++src_len > kMaxPath) return ELOG_ERR_FORMAT;
    if (*p == '/') base = p + 1;
  }
  const size_t base_len = src_len - static_cast<size_t>(base - src_file);
  const bool is_error = (type == ELOG_TYPE_ERROR);

  // Header: file records carry the time stamp, screen-only records do not.
  record_text header{out};
  if (ctx->logout & ELOG_LOGOUT_FILE) {
    char stamp[24];
    header.add(stamp, make_time_stamp(stamp, sizeof stamp));
    header.add(":", 1);
  } else if (!(ctx->logout & ELOG_LOGOUT_SCREEN)) {
    print_unknown_logout();
    return ELOG_ERR_FORMAT;
  }
  header.add(ctx->name);
  header.add(":", 1);
  header.add(func);
  header.add(is_error ? ":ERROR:" : ":", is_error ? 7 : 1);
  header.end();
  const int header_len = static_cast<int>(header.len);
  if (header_len > kCutAt) {
    cut_record(out);
    return 0;
  }

  // The suffix ":<base name>:<line>" takes its room from the message for both types, though only
  // errors carry it.
  const int suffix_len = 1 + static_cast<int>(base_len) + 1 + digit_count(line);

  int pos = header_len;
  int room = kCutAt - header_len - suffix_len;
  if (room > 0) {
    int msg_len;
    if (std::strchr(fmt, '%') == nullptr) {
      // A plain text ("STARTED", "PASSED", ...) needs no formatting.
      const size_t n = std::strlen(fmt);
      msg_len = static_cast<int>(n);
      const size_t copy = n < static_cast<size_t>(room) ? n : static_cast<size_t>(room);
      std::memcpy(out + pos, fmt, copy);
      out[pos + static_cast<int>(copy)] = '\0';
    } else {
      msg_len = std::vsnprintf(out + pos, static_cast<size_t>(room) + 1, fmt, args);
    }
    if (msg_len < 0) return ELOG_ERR_FORMAT;
    if (msg_len > room) {
      pos += room;
      out[pos - 1] = '~';  // mark the cut message
    } else {
      pos += msg_len;
    }
  }
  // With no room at all (a huge name or function) the message is left out and the record is
  // cut so that it still ends within 1023 characters.
  if (is_error) {
    char suffix[kRecordSize];
    std::snprintf(suffix, sizeof suffix, ":%s:%i", base, line);
    int copy = suffix_len;
    if (pos + copy > kCutAt + 1) {
      copy = kCutAt - pos;
      std::memcpy(out + pos, suffix, static_cast<size_t>(copy));
      pos += copy;
      out[pos] = '\0';
      cut_record(out);
      return 0;
    }
    std::memcpy(out + pos, suffix, static_cast<size_t>(copy));
    pos += copy;
  }
  out[pos] = '\n';
  out[pos + 1] = '\0';
  if (length != nullptr) *length = static_cast<size_t>(pos) + 1;
  return 0;
}

int format_hex_record(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                      const unsigned char *data, uint32_t len, const char *title_fmt, va_list args) {
  std::memset(out, 0, kRecordSize);
  if (source_too_long(src_file)) return ELOG_ERR_FORMAT;

  // Header line; hex records carry no "ERROR:" marker.
  int header_len;
  if (ctx->logout & ELOG_LOGOUT_FILE) {
    char stamp[24];
    make_time_stamp(stamp, sizeof stamp);
    header_len = std::snprintf(out, kRecordSize, "%s:%s:%s:\n", stamp, ctx->name, func);
  } else if (ctx->logout & ELOG_LOGOUT_SCREEN) {
    header_len = std::snprintf(out, kRecordSize, "%s:%s:\n", ctx->name, func);
  } else {
    print_unknown_logout();
    return ELOG_ERR_FORMAT;
  }
  if (header_len < 0) return ELOG_ERR_FORMAT;
  if (header_len > kCutAt) {
    cut_record(out);
    return 0;
  }

  char title[kRecordSize];
  if (std::vsnprintf(title, sizeof title, title_fmt, args) < 0) return ELOG_ERR_FORMAT;

  // Opening line.
  int open_len = std::snprintf(out + header_len, kRecordSize - static_cast<size_t>(header_len), ">>>%s\n", title);
  if (open_len < 0) return ELOG_ERR_FORMAT;
  int pos = header_len + open_len;
  if (pos > static_cast<int>(kRecordMax)) {
    cut_record(out);
    return 0;
  }

  // Hex text: "XX" and a blank per byte, "\n" after every 16th and after the last byte shown.
  char hex[kRecordSize];
  const uint32_t shown = len < kMaxHexBytes ? len : kMaxHexBytes;
  static const char kDigits[] = "0123456789ABCDEF";
  int hex_len = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    hex[hex_len++] = kDigits[data[i] >> 4];
    hex[hex_len++] = kDigits[data[i] & 0x0F];
    bool last_of_all = (i + 1 == len);
    hex[hex_len++] = ((i + 1) % 16 == 0 || last_of_all) ? '\n' : ' ';
  }
  hex[hex_len] = '\0';
  if (pos + hex_len <= static_cast<int>(kRecordMax)) {
    std::memcpy(out + pos, hex, static_cast<size_t>(hex_len));
    pos += hex_len;
    out[pos] = '\0';
  } else {
    if (pos < kCutAt) std::memcpy(out + pos, hex, static_cast<size_t>(kCutAt - pos));
    cut_record(out);
    pos = static_cast<int>(kRecordMax);
  }

  // Closing part; an error dump ends with the source base name and line.
  char closing[kRecordSize];
  int close_len = (type == ELOG_TYPE_ERROR) ? std::snprintf(closing, sizeof closing, "<<<%s\n:%s:%i\n", title,
                                                            source_base_name(src_file), line)
                                            : std::snprintf(closing, sizeof closing, "<<<%s\n", title);
  // A closing part that cannot fit at all leaves the record as it stands.
  if (close_len < 0 || close_len > kCutAt) return 0;
  if (pos + close_len <= static_cast<int>(kRecordMax)) {
    std::memcpy(out + pos, closing, static_cast<size_t>(close_len) + 1);
    return 0;
  }
  // Cut the dump so that "~", "\n" and the whole closing part still fit.
  int keep = kCutAt - close_len;
  out[keep] = '~';
  out[keep + 1] = '\n';
  std::memcpy(out + keep + 2, closing, static_cast<size_t>(close_len) + 1);
  return 0;
}

}  // namespace scrivet
