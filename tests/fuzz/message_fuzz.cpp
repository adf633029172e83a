// The display-device messages (zyb_safetouch_free_message, zyb_safetouch_autosign_message): any
// lines and data. The message is a chain of blocks (tag, two-byte big-endian length, value) that
// fills the output exactly: the header blocks, a text block per non-empty line among the first 14,
// and the data block, each value cut to 65535 bytes.
//
// Input: byte 0 the line count (lines past 14 are ignored; 0 is refused), byte 1 the share of the
// rest that is data (the tail); the head holds the lines as native UTF-16 units, split at the unit
// 0xFFFF, a line of the one unit 0xFFFE standing for a NULL entry.
#include <cstring>
#include <string>
#include <vector>

#include "core_fuzz.h"

namespace {

// Walks the blocks of a message; the tags in order, or an empty list when they do not fill it.
std::vector<unsigned char> block_tags(const unsigned char *msg, uint32_t len) {
  std::vector<unsigned char> tags;
  uint32_t at = 0;
  while (at < len) {
    FUZZ_CHECK(len - at >= 3);
    const uint32_t value_len = (uint32_t(msg[at + 1]) << 8) | msg[at + 2];
    FUZZ_CHECK(len - at - 3 >= value_len);
    tags.push_back(msg[at]);
    at += 3 + value_len;
  }
  FUZZ_CHECK(at == len);
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t count = data[0] % 20;
  const size_t rest = size - 2;
  const size_t data_len = rest * data[1] / 255;
  const size_t head = rest - data_len;
  std::vector<unsigned char> bytes(data + 2 + head, data + size);  // exact copy of the data

  std::vector<std::u16string> pieces(1);
  for (size_t i = 0; i + 1 < head; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[2 + i] | (data[2 + i + 1] << 8));
    if (unit == 0xFFFF)
      pieces.emplace_back();
    else if (unit != 0)
      pieces.back().push_back(unit);
  }
  std::vector<const zyb_wchar_t *> lines(count > 0 ? count : 1, nullptr);
  for (size_t i = 0; i < count && i < pieces.size(); ++i)
    lines[i] = pieces[i] == u"\xFFFE" ? nullptr : pieces[i].c_str();

  unsigned char *msg = nullptr;
  uint32_t msg_len = 0;
  const int result = zyb_safetouch_free_message(lines.data(), count, data_len > 0 ? bytes.data() : nullptr,
                                                static_cast<uint32_t>(data_len), &msg, &msg_len);
  if (count == 0) {
    FUZZ_CHECK(result == ZYB_ERR_PARAM && msg == nullptr);
  } else {
    FUZZ_CHECK(result == ZYB_OK);
    const std::vector<unsigned char> tags = block_tags(msg, msg_len);
    FUZZ_CHECK(tags.size() >= 3 && tags.size() <= 3 + 14);
    FUZZ_CHECK(tags[0] == ZYB_MSG_TAG_ID && tags[1] == ZYB_MSG_TAG_MODE && tags.back() == ZYB_MSG_TAG_DATA);
    for (size_t i = 2; i + 1 < tags.size(); ++i) {
      FUZZ_CHECK((tags[i] & 0xF0) == ZYB_MSG_TAG_TEXT && (tags[i] & 0x0F) >= 1 && (tags[i] & 0x0F) <= 14);
      if (i > 2) FUZZ_CHECK(tags[i] > tags[i - 1]);
    }
    zyb_free(reinterpret_cast<void **>(&msg));
  }

  FUZZ_CHECK(zyb_safetouch_autosign_message(data_len > 0 ? bytes.data() : nullptr, static_cast<uint32_t>(data_len),
                                            &msg, &msg_len) == ZYB_OK);
  const std::vector<unsigned char> tags = block_tags(msg, msg_len);
  FUZZ_CHECK(tags.size() == (data_len > 0 ? 4u : 3u));
  FUZZ_CHECK(tags[0] == ZYB_MSG_TAG_ID && tags[1] == ZYB_MSG_TAG_MODE && tags[2] == ZYB_MSG_TAG_AUTO);
  zyb_free(reinterpret_cast<void **>(&msg));
  return 0;
}
