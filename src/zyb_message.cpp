// Random identifiers, and the messages of the external signing display device: blocks of a tag
// byte, a two-byte big-endian length and the value.
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "zyb_internal.h"
#include "zyb_message.h"

namespace {

// Each accepted random byte r picks character r % 36; 256 % 36 is 4, so the limit is 252, and
// bytes 252 to 255 are drawn again, which leaves exactly seven byte values for each of the 36
// characters.
const char kGuidAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const unsigned kGuidAlphabetSize = sizeof(kGuidAlphabet) - 1;
// Random bytes at or above this are drawn again, so that every character is equally likely.
const unsigned kGuidByteLimit = 256 - 256 % kGuidAlphabetSize;
// Lengths of the dash-separated groups, walked in order by make_guid_text: 8, 4, 4, 4 and 12
// characters with a dash between groups.
const size_t kGuidGroups[] = {8, 4, 4, 4, 12};

// Values of the fixed blocks.
const unsigned char kIdValue[] = {'5', '5'};
const unsigned char kModeFree = 0xFF;
const unsigned char kModeAutosign = 0x10;
const unsigned char kAutoValue[] = {'A', 'U', 'T', 'O'};

// The length field has two bytes, so longer values are cut to ZYB_MSG_VALUE_MAX; the size
// functions apply the same cap as put_block, so a size computed beforehand matches the bytes
// written.
size_t capped(size_t len) { return len > ZYB_MSG_VALUE_MAX ? ZYB_MSG_VALUE_MAX : len; }

// Tag byte, two length bytes and the capped value; a 5-byte line takes 8 bytes.
size_t block_size(size_t value_len) { return 3 + capped(value_len); }

// Writes one block (the value cut to 65535 bytes) at out; returns its size.
size_t put_block(unsigned char *out, unsigned char tag, const unsigned char *value, size_t value_len) {
  const size_t len = capped(value_len);
  out[0] = tag;
  // Big-endian length: a 300-byte value gives 0x01 then 0x2C.
  out[1] = static_cast<unsigned char>(len >> 8);
  out[2] = static_cast<unsigned char>(len & 0xFF);
  if (len > 0) memcpy(out + 3, value, len);
  return 3 + len;
}

// The two blocks that begin every message: the device identifier and the mode.
size_t put_header(unsigned char *out, unsigned char mode) {
  size_t at = put_block(out, ZYB_MSG_TAG_ID, kIdValue, sizeof(kIdValue));
  return at + put_block(out + at, ZYB_MSG_TAG_MODE, &mode, 1);
}
// Must equal what put_header writes: 3 + 2 bytes for the identifier block and 3 + 1 for the mode
// block, 9 in all.
const size_t kHeaderSize = 3 + sizeof(kIdValue) + 3 + 1;

// Entries past ZYB_MSG_LINES_MAX are ignored both when sizing and when building, so both agree.
size_t used_lines(size_t count) { return count < ZYB_MSG_LINES_MAX ? count : ZYB_MSG_LINES_MAX; }

bool line_present(const char *line) { return line != nullptr && line[0] != '\0'; }

bool has_data(const unsigned char *data, size_t data_len) { return data != nullptr && data_len != 0; }

// Owner of the converted lines of zyb_safetouch_free_message: an array of `count` texts (NULL for
// an empty entry), released with its texts.
struct free_lines {
  // Taken from the caller's count, so the deleter visits every slot of the zeroed array, including
  // slots left NULL.
  size_t count;
  void operator()(char **lines) const {
    for (size_t i = 0; i < count; ++i) zyb_mem_free(lines[i]);
    zyb_mem_free(lines);
  }
};
using line_array = std::unique_ptr<char *[], free_lines>;

}  // namespace

// Writes ZYB_GUID_TEXT_LEN characters without a terminator, which the caller adds. Random bytes
// are fetched 64 at a time; starting `used` at the buffer size forces the first fetch. Returns
// false if RAND_bytes fails, with out partly written.
bool make_guid_text(char *out) {
  size_t at = 0;
  size_t group = 0;
  size_t in_group = 0;
  unsigned char random[64];
  size_t used = sizeof(random);
  while (at < ZYB_GUID_TEXT_LEN) {
    if (used == sizeof(random)) {
      if (RAND_bytes(random, sizeof(random)) != 1) return false;
      used = 0;
    }
    const unsigned char r = random[used++];
    if (r >= kGuidByteLimit) continue;
    out[at++] = kGuidAlphabet[r % kGuidAlphabetSize];
    // The test on `at` keeps a dash from being written after the last group.
    if (++in_group == kGuidGroups[group] && at < ZYB_GUID_TEXT_LEN) {
      out[at++] = '-';
      ++group;
      in_group = 0;
    }
  }
  // The unused random bytes are wiped from the stack before returning.
  OPENSSL_cleanse(random, sizeof(random));
  return true;
}

// Only present lines are counted, but the data block is always counted, taking 3 bytes even when
// data_len is 0.
size_t free_message_size(const char *const *lines, size_t count, size_t data_len) {
  size_t size = kHeaderSize + block_size(data_len);
  for (size_t i = 0; lines != nullptr && i < used_lines(count); ++i) {
    if (line_present(lines[i])) size += block_size(strlen(lines[i]));
  }
  return size;
}

size_t build_free_message(const char *const *lines, size_t count, const unsigned char *data, size_t data_len,
                          unsigned char *out, size_t out_size) {
  // Returns 0 for bad arguments or a buffer smaller than free_message_size; otherwise the bytes
  // written, which equal that size.
  if (out == nullptr || (data == nullptr && data_len != 0)) return 0;
  if (out_size < free_message_size(lines, count, data_len)) return 0;
  size_t at = put_header(out, kModeFree);
  for (size_t i = 0; lines != nullptr && i < used_lines(count); ++i) {
    if (!line_present(lines[i])) continue;
    const unsigned char tag = static_cast<unsigned char>(ZYB_MSG_TAG_TEXT | (i + 1));
    at += put_block(out + at, tag, reinterpret_cast<const unsigned char *>(lines[i]), strlen(lines[i]));
  }
  // Unlike the autosign message, the data block is written even when there is no data, with length
  // 0.
  return at + put_block(out + at, ZYB_MSG_TAG_DATA, data, data_len);
}

// The data block is added only when has_data holds, matching build_autosign_message.
size_t autosign_message_size(const unsigned char *data, size_t data_len) {
  size_t size = kHeaderSize + block_size(sizeof(kAutoValue));
  if (has_data(data, data_len)) size += block_size(data_len);
  return size;
}

size_t build_autosign_message(const unsigned char *data, size_t data_len, unsigned char *out, size_t out_size) {
  if (out == nullptr || out_size < autosign_message_size(data, data_len)) return 0;
  size_t at = put_header(out, kModeAutosign);
  at += put_block(out + at, ZYB_MSG_TAG_AUTO, kAutoValue, sizeof(kAutoValue));
  if (has_data(data, data_len)) at += put_block(out + at, ZYB_MSG_TAG_DATA, data, data_len);
  return at;
}

// The GUID is the prefix converted to CP1251, followed by the random text and converted back to
// wide characters; *out_guid is set only by that last conversion.
int zyb_get_guid(const zyb_wchar_t *prefix, zyb_wchar_t **out_guid) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_get_guid", [&] {
    if (prefix == nullptr || out_guid == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    char *converted = nullptr;
    // A nonzero conversion result is returned to the caller unchanged.
    if (int result = zyb_unicode_to_cp1251(prefix, &converted)) return result;
    const zyb_text narrow_prefix(converted);
    const size_t prefix_len = strlen(narrow_prefix.get());
    // Room for the prefix, the random text and the terminator.
    const zyb_text text(static_cast<char *>(zyb_mem_alloc(prefix_len + ZYB_GUID_TEXT_LEN + 1)));
    if (!text) {
      zyb_error("malloc failed in zyb_get_guid");
      return ZYB_ERR_MEMORY;
    }
    if (!make_guid_text(text.get() + prefix_len)) {
      zyb_error("RAND_bytes failed in zyb_get_guid");
      return ZYB_ERR_FAILED;
    }
    memcpy(text.get(), narrow_prefix.get(), prefix_len);
    text.get()[prefix_len + ZYB_GUID_TEXT_LEN] = '\0';
    zyb_debug("zyb_get_guid guid [%s]", text.get());
    return zyb_cp1251_to_unicode(text.get(), out_guid);
  });
}

int zyb_safetouch_free_message(const zyb_wchar_t *const *strings, uint8_t count, const unsigned char *data,
                               uint32_t data_len, unsigned char **out_msg, uint32_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_safetouch_free_message", [&] {
    // A count of 0 is rejected before the pointer checks.
    if (count == 0) {
      zyb_error("bad params");
      return ZYB_ERR_PARAM;
    }
    if (strings == nullptr || (data == nullptr && data_len != 0) || out_msg == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // Every entry is converted (entries after the 14th are never written); a NULL entry or one
    // that cannot be converted counts as empty.
    const line_array lines(static_cast<char **>(zyb_mem_calloc(count, sizeof(char *))), free_lines{count});
    if (!lines) {
      zyb_error("malloc failed in zyb_safetouch_free_message");
      return ZYB_ERR_MEMORY;
    }
    for (size_t i = 0; i < count; ++i) {
      // An entry whose conversion fails is set back to NULL, so sizing and building both skip it
      // like an empty line.
      if (strings[i] != nullptr && zyb_unicode_to_cp1251(strings[i], &lines[i]) != 0) lines[i] = nullptr;
    }
    // Sized from the same converted lines and count that build_free_message gets, so it fills
    // exactly `size` bytes; the caller owns the message, and the converted lines are released when
    // `lines` goes out of scope.
    const size_t size = free_message_size(lines.get(), count, data_len);
    unsigned char *message = static_cast<unsigned char *>(zyb_mem_alloc(size));
    if (message == nullptr) {
      zyb_error("malloc failed in zyb_safetouch_free_message");
      return ZYB_ERR_MEMORY;
    }
    build_free_message(lines.get(), count, data, data_len, message, size);
    *out_msg = message;
    *out_len = static_cast<uint32_t>(size);
    return ZYB_OK;
  });
}

int zyb_safetouch_autosign_message(const unsigned char *data, uint32_t data_len, unsigned char **out_msg,
                                   uint32_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_safetouch_autosign_message", [&] {
    if ((data == nullptr && data_len != 0) || out_msg == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // Sized by the same has_data rule that build_autosign_message uses, so the buffer is filled
    // exactly.
    const size_t size = autosign_message_size(data, data_len);
    unsigned char *message = static_cast<unsigned char *>(zyb_mem_alloc(size));
    if (message == nullptr) {
      zyb_error("malloc failed in zyb_safetouch_autosign_message");
      return ZYB_ERR_MEMORY;
    }
    build_autosign_message(data, data_len, message, size);
    *out_msg = message;
    *out_len = static_cast<uint32_t>(size);
    return ZYB_OK;
  });
}
