// Smart-card, display-message and identifier methods of the scripting object: an APDU to the card
// in a reader, a free-text message for the signing display device, and a random identifier. None
// of them writes a log line of its own.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "ZybPluginAPI.h"
#include "ZybPluginCoreBuffer.h"

using zybplugin::CoreBuffer;

namespace {

// Text lines of a display message: string1 to string14.
constexpr int kMessageLines = 14;
// A message block holds at most this many bytes: a file is read no further.
constexpr size_t kMessageValueMax = 65535;

}  // namespace

// The methods keep their result in a local until they return: reading and writing the page's
// objects may run page code that calls other methods, and the outer call's last error stands.

int ZybPluginAPI::send_apdu(const std::string &reader_name, const FB::variant &in, const FB::variant &out) {
  if (!created()) return kNotCreated;
  const int rc = send_apdu_into(reader_name, in, out);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::send_apdu_into(const std::string &reader_name, const FB::variant &in_arg,
                                 const FB::variant &out_arg) {
  // A NUL inside the name would name another reader.
  if (reader_name.empty() || zybplugin::has_nul(reader_name)) return ZYB_ERR_PARAM;
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (!in || !out) return ZYB_ERR_PARAM;
  std::string apdu;
  if (!zybplugin::read_text(in, "apdu_string", apdu) || apdu.empty() || apdu.size() > INT_MAX) return ZYB_ERR_PARAM;

  uint32_t protocol = 0;
  int rc = zyb_scard_connect(reader_name.c_str(), &protocol);
  if (rc != ZYB_OK) return rc;
  // The response is text of as many characters as the core reports, without a terminator.
  unsigned char response[ZYB_SCARD_RESP_SIZE];
  uint32_t response_len = 0;
  rc = zyb_scard_transmit(reinterpret_cast<const unsigned char *>(apdu.data()), static_cast<int>(apdu.size()),
                          ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX, response, &response_len);
  // After a failed transmission the connection stays; the next connect replaces it.
  if (rc != ZYB_OK) return rc;
  if (response_len > sizeof response) return ZYB_ERR_SCARD;
  rc = zyb_scard_disconnect();
  if (rc != ZYB_OK) return rc;
  const std::string text(reinterpret_cast<const char *>(response), response_len);
  return zybplugin::write_property(out, "resp_string", text) ? ZYB_OK : ZYB_ERR_PARAM;
}

int ZybPluginAPI::build_message_to_visualize(int message_kind, const FB::variant &strings, const FB::variant &data,
                                             int data_type, int encode_to_base64, const FB::variant &out) {
  if (!created()) return kNotCreated;
  const int rc = build_message_into(message_kind, strings, data, data_type, encode_to_base64, out);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::build_message_into(int message_kind, const FB::variant &strings_arg, const FB::variant &data_arg,
                                     int data_type, int encode_to_base64, const FB::variant &out_arg) {
  if (message_kind != 0 || encode_to_base64 == 0) return ZYB_ERR_UNSUPPORTED;
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (!out) return ZYB_ERR_PARAM;

  // Line n goes to entry n; a line that cannot be read leaves its entry empty. The core gets the
  // entries up to the last line read.
  std::u16string lines[kMessageLines];
  const zyb_wchar_t *entries[kMessageLines] = {};
  int count = 0;
  if (FB::JSObjectPtr strings = zybplugin::page_object(strings_arg)) {
    for (int n = 1; n <= kMessageLines; ++n) {
      if (!zybplugin::read_text(strings, ("string" + std::to_string(n)).c_str(), lines[n - 1])) continue;
      entries[n - 1] = lines[n - 1].c_str();
      count = n;
    }
  }
  if (count == 0) return ZYB_ERR_PARAM;
  // The core takes each line zero-terminated: a NUL inside would cut what the device shows.
  for (const std::u16string &line : lines)
    if (zybplugin::has_nul(line)) return ZYB_ERR_PARAM;

  const char *property = data_type == ZYB_DATA_RAW      ? "data"
                         : data_type == ZYB_DATA_BASE64 ? "data_base64"
                         : data_type == ZYB_DATA_FILE   ? "filename"
                                                        : nullptr;
  if (property == nullptr) return ZYB_ERR_UNSUPPORTED;
  if (data_type == ZYB_DATA_FILE && !file_names_allowed()) return ZYB_ERR_PARAM;
  FB::JSObjectPtr data_obj = zybplugin::page_object(data_arg);
  std::string text;
  if (!data_obj || !zybplugin::read_text(data_obj, property, text)) return ZYB_ERR_PARAM;

  const unsigned char *data = nullptr;
  size_t data_len = 0;
  CoreBuffer<unsigned char> decoded;
  std::vector<unsigned char> file;
  if (!text.empty()) {
    if (data_type == ZYB_DATA_RAW) {
      data = reinterpret_cast<const unsigned char *>(text.data());
      data_len = text.size();
    } else if (data_type == ZYB_DATA_BASE64) {
      const int rc = zyb_decode64(text.c_str(), text.size(), &decoded.data, &data_len);
      if (rc != ZYB_OK) return rc;
      data = decoded.data;
    } else {
      // The name as the page gave it (UTF-8, the file system's form here).
      if (zybplugin::read_whole_file(text, kMessageValueMax, file) != 0) return ZYB_ERR_GENERAL;
      data = file.data();
      data_len = file.size();
    }
  }
  // A block holds no more than its first 65535 bytes: no more are handed over, so the count also
  // fits the core's 32 bits.
  const uint32_t value_len = data == nullptr ? 0 : static_cast<uint32_t>(std::min(data_len, kMessageValueMax));

  CoreBuffer<unsigned char> message;
  uint32_t message_len = 0;
  int rc =
      zyb_safetouch_free_message(entries, static_cast<uint8_t>(count), data, value_len, &message.data, &message_len);
  if (rc != ZYB_OK) return rc;
  CoreBuffer<char> encoded;
  size_t encoded_len = 0;
  rc = zyb_encode64(message.data, message_len, &encoded.data, &encoded_len);
  if (rc != ZYB_OK) return rc;
  if (encoded.data == nullptr) return ZYB_ERR_GENERAL;
  const std::string value(encoded.data, encoded_len);
  return zybplugin::write_property(out, "message_base64", value) ? ZYB_OK : ZYB_ERR_PARAM;
}

int ZybPluginAPI::get_guid(const std::u16string &prefix, const FB::variant &out) {
  if (!created()) return kNotCreated;
  const int rc = get_guid_into(prefix, out);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::get_guid_into(const std::u16string &prefix, const FB::variant &out_arg) {
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (!out) return ZYB_ERR_PARAM;
  int rc = zybplugin::core_texts({&prefix});
  if (rc != ZYB_OK) return rc;
  CoreBuffer<zyb_wchar_t> guid;
  rc = zyb_get_guid(prefix.c_str(), &guid.data);
  if (rc != ZYB_OK) return rc;
  return zybplugin::write_property(out, "guid", zybplugin::wide(guid.data)) ? ZYB_OK : ZYB_ERR_PARAM;
}
