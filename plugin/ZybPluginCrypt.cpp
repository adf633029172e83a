// Encryption and decryption methods of the scripting object: data for the holder of a
// certificate, under GOST 28147-89 with a session key wrapped by GOST R 34.10-2001 key transport.
// Data crosses the page boundary as Base64; neither method writes a log line of its own.
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "ZybPluginAPI.h"
#include "ZybPluginCoreBuffer.h"

using zybplugin::CoreBuffer;

namespace {

// Room after the data for the last block that a cipher's final step may add (one GOST 28147-89
// block; the CFB mode adds none, but the buffer never relies on that).
constexpr size_t kCipherTail = 8;

// Reads the Base64 text of property `name` and decodes it: ZYB_OK with at least one byte, else
// the code for the last error.
int read_base64(const FB::JSObjectPtr &obj, const char *name, CoreBuffer<unsigned char> &bytes, size_t &len) {
  std::string text;
  if (!zybplugin::read_text(obj, name, text) || text.empty()) return ZYB_ERR_PARAM;
  len = 0;
  const int rc = zyb_decode64(text.c_str(), text.size(), &bytes.data, &len);
  if (rc != ZYB_OK) return rc;
  return bytes.data != nullptr && len > 0 ? ZYB_OK : ZYB_ERR_PARAM;
}

// An output buffer for `len` bytes of data and a cipher tail.
int make_output(size_t len, std::vector<unsigned char> &out) {
  try {
    out.resize(len + kCipherTail);
  } catch (const std::bad_alloc &) {
    return ZYB_ERR_MEMORY;
  } catch (const std::length_error &) {
    return ZYB_ERR_MEMORY;
  }
  return ZYB_OK;
}

// Writes the Base64 text of `len` bytes as property `name` and its length as `name`_length.
int write_base64(const FB::JSObjectPtr &obj, const char *name, const unsigned char *data, size_t len) {
  CoreBuffer<char> text;
  size_t text_len = 0;
  const int rc = zyb_encode64(data, len, &text.data, &text_len);
  if (rc != ZYB_OK) return rc;
  if (text.data == nullptr) return ZYB_ERR_GENERAL;
  const std::string value(text.data, text_len);
  if (!zybplugin::write_property(obj, name, value) ||
      !zybplugin::write_property(obj, (std::string(name) + "_length").c_str(), static_cast<uint64_t>(text_len)))
    return ZYB_ERR_PARAM;
  return ZYB_OK;
}

}  // namespace

// Both methods keep their result in a local until they return: reading and writing the page's
// objects may run page code that calls other methods, and the outer call's last error stands.

int ZybPluginAPI::encrypt(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                          const FB::variant &in, const FB::variant &enc_data, const FB::variant &enc_key) {
  if (!created()) return kNotCreated;
  const int rc = encrypt_into(container_id, pin, cert_handle, in, enc_data, enc_key);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::encrypt_into(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                               const FB::variant &in_arg, const FB::variant &enc_data_arg,
                               const FB::variant &enc_key_arg) {
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  FB::JSObjectPtr enc_data = zybplugin::page_object(enc_data_arg);
  FB::JSObjectPtr enc_key_obj = zybplugin::page_object(enc_key_arg);
  if (!in || !enc_data || !enc_key_obj) return ZYB_ERR_PARAM;
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc != ZYB_OK) return rc;
  CoreBuffer<unsigned char> data;
  size_t data_len = 0;
  rc = read_base64(in, "data_base64", data, data_len);
  if (rc != ZYB_OK) return rc;
  // Looked up after the last page call: page code may have freed the handle meanwhile.
  struct x509_st *cert = get_x509(cert_handle);
  if (cert == nullptr) return ZYB_ERR_CERT_NOT_FOUND;
  std::vector<unsigned char> out;
  if ((rc = make_output(data_len, out)) != ZYB_OK) return rc;
  size_t out_len = 0;
  CoreBuffer<unsigned char> enc_key;
  size_t enc_key_len = 0;
  rc = zyb_encrypt(container_id.c_str(), pin.c_str(), cert, data.data, data_len, out.data(), &out_len, &enc_key.data,
                   &enc_key_len);
  if (rc != ZYB_OK) return rc;
  if (out_len > out.size()) return ZYB_ERR_GENERAL;
  if ((rc = write_base64(enc_data, "enc_data_base64", out.data(), out_len)) != ZYB_OK) return rc;
  return write_base64(enc_key_obj, "enc_key_base64", enc_key.data, enc_key_len);
}

int ZybPluginAPI::decrypt(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                          const FB::variant &enc_data, const FB::variant &enc_key, const FB::variant &out) {
  if (!created()) return kNotCreated;
  const int rc = decrypt_into(container_id, pin, cert_handle, enc_data, enc_key, out);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::decrypt_into(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                               const FB::variant &enc_data_arg, const FB::variant &enc_key_arg,
                               const FB::variant &out_arg) {
  FB::JSObjectPtr enc_data_obj = zybplugin::page_object(enc_data_arg);
  FB::JSObjectPtr enc_key_obj = zybplugin::page_object(enc_key_arg);
  FB::JSObjectPtr out_obj = zybplugin::page_object(out_arg);
  if (!enc_data_obj || !enc_key_obj || !out_obj) return ZYB_ERR_PARAM;
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc != ZYB_OK) return rc;
  CoreBuffer<unsigned char> enc_data, enc_key;
  size_t enc_data_len = 0, enc_key_len = 0;
  rc = read_base64(enc_data_obj, "enc_data_base64", enc_data, enc_data_len);
  if (rc == ZYB_OK) rc = read_base64(enc_key_obj, "enc_key_base64", enc_key, enc_key_len);
  if (rc != ZYB_OK) return rc;
  struct x509_st *cert = get_x509(cert_handle);
  if (cert == nullptr) return ZYB_ERR_CERT_NOT_FOUND;
  std::vector<unsigned char> plain;
  if ((rc = make_output(enc_data_len, plain)) != ZYB_OK) return rc;
  size_t plain_len = 0;
  rc = zyb_decrypt(container_id.c_str(), pin.c_str(), cert, enc_data.data, enc_data_len, enc_key.data, enc_key_len,
                   plain.data(), &plain_len);
  if (rc == ZYB_OK && plain_len > plain.size()) rc = ZYB_ERR_GENERAL;
  if (rc == ZYB_OK) rc = write_base64(out_obj, "dec_data_base64", plain.data(), plain_len);
  // The plaintext does not stay behind in freed memory.
  explicit_bzero(plain.data(), plain.size());
  return rc;
}
