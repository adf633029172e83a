// Signing, verification and hashing methods of the scripting object. Each takes its data from a
// named property of a page object, makes one one-shot call of the core library and writes the
// result onto the page's output object.
#include <string>

#include "ZybPluginAPI.h"
#include "ZybPluginCoreBuffer.h"

using zybplugin::CoreBuffer;
using zybplugin::log_end;
using zybplugin::log_start;

namespace {

// The input property of an input type ("data", "data_base64", "data_filename"); NULL for a type
// that names none.
const char *input_property(int data_type) {
  switch (data_type) {
    case ZYB_DATA_RAW:
      return "data";
    case ZYB_DATA_BASE64:
    case ZYB_DATA_HASH_BASE64:
      return "data_base64";
    case ZYB_DATA_FILE:
      return "data_filename";
    default:
      return nullptr;
  }
}

// Reads the input of `data_type` from the page object into the byte form the core takes: the
// UTF-8 text of "data" / "data_base64", or the code page 1251 name of "data_filename". 0 or the
// code for the last error.
int read_input(const FB::JSObjectPtr &in, int data_type, std::string &data) {
  const char *name = input_property(data_type);
  if (data_type == ZYB_DATA_FILE) {
    std::u16string file_name;
    if (!zybplugin::read_text(in, name, file_name)) return ZYB_ERR_PARAM;
    return zybplugin::file_name_1251(file_name, data);
  }
  return zybplugin::read_text(in, name, data) ? ZYB_OK : ZYB_ERR_PARAM;
}

const unsigned char kNoBytes[1] = {0};

// A signature in the log: its length, and for a signature that holds no message (a bare signature
// or a detached CMS) its first characters at most. An attached CMS carries the signed data inside:
// only its length is logged.
constexpr size_t kLoggedSignaturePrefix = 16;

void log_signature(const unsigned char *bytes, size_t len, int signature_type) {
  const bool holds_no_message = signature_type == ZYB_SIGN_SIMPLE || signature_type == ZYB_SIGN_SIMPLE_REVERSED ||
                                signature_type == ZYB_SIGN_CMS_DETACHED;
  if (!holds_no_message || len == 0) {
    zyb_info("Signature:\t%zu bytes", len);
    return;
  }
  const size_t shown = len < kLoggedSignaturePrefix ? len : kLoggedSignaturePrefix;
  zyb_info("Signature:\t%zu bytes, begins %s", len, zybplugin::loggable_bytes(bytes, shown).c_str());
}

// The byte pointer of a text; never NULL, also for an empty one.
const unsigned char *bytes_of(const std::string &text) { return reinterpret_cast<const unsigned char *>(text.c_str()); }

}  // namespace

// The three methods keep their result in a local until they return: reading and writing the
// page's objects may run page code (getters, setters) that calls other methods, and the outer
// call's result and last error stand whatever those did.

int ZybPluginAPI::sign(const std::u16string &container_id, const std::u16string &pin, const FB::variant &in_arg,
                       int data_type, int hash_type, int encode_to_base64, int signature_type,
                       const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("sign");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  zyb_info("Input Data Type:\t%d", data_type);
  zyb_info("Hashing Type:\t%d", hash_type);
  zyb_info("Encode To Base64:\t%d", encode_to_base64);
  zyb_info("Sign Type:\t%d", signature_type);
  const int rc = sign_into(container_id, pin, in_arg, data_type, hash_type, encode_to_base64, signature_type, out_arg);
  m_last_error = rc;
  if (rc != ZYB_OK) log_error_message(rc);
  log_end("sign");
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::sign_into(const std::u16string &container_id, const std::u16string &pin, const FB::variant &in_arg,
                            int data_type, int hash_type, int encode_to_base64, int signature_type,
                            const FB::variant &out_arg) {
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (!in || !out) return ZYB_ERR_PARAM;
  if (input_property(data_type) == nullptr || encode_to_base64 == 0) return ZYB_ERR_UNSUPPORTED;
  if (data_type == ZYB_DATA_FILE && !file_names_allowed()) return ZYB_ERR_PARAM;
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc != ZYB_OK) return rc;
  std::string data;
  if ((rc = read_input(in, data_type, data)) != ZYB_OK) return rc;
  // The data being signed never reaches the log: a file name is shown, data only by its length.
  if (data_type == ZYB_DATA_FILE) {
    zyb_info("Data To Sign:\t%s", data.c_str());
  } else {
    zyb_info("Data To Sign:\t%zu bytes", data.size());
  }
  if (data.empty()) return ZYB_ERR_PARAM;
  CoreBuffer<unsigned char> signature;
  size_t signature_len = 0;
  rc = zyb_sign(container_id.c_str(), pin.c_str(), bytes_of(data), data.size(), data_type, hash_type, nullptr, 0,
                encode_to_base64, signature_type, &signature.data, &signature_len);
  if (rc != ZYB_OK) return rc;
  const unsigned char *bytes = signature.data != nullptr ? signature.data : kNoBytes;
  if (!zybplugin::write_property(out, "sign_base64", zybplugin::bytes_as_text(bytes, signature_len)) ||
      !zybplugin::write_property(out, "sign_base64_length", static_cast<uint64_t>(signature_len)))
    return ZYB_ERR_PARAM;
  zyb_info(">>> Results");
  log_signature(bytes, signature_len, signature_type);
  return ZYB_OK;
}

int ZybPluginAPI::verify(const std::u16string &container_id, const FB::variant &signature_arg, int signature_type,
                         const FB::variant &in_arg, int data_type, int cert_handle) {
  if (!created()) return kNotCreated;
  log_start("verify");
  const int rc = verify_into(container_id, signature_arg, signature_type, in_arg, data_type, cert_handle);
  m_last_error = rc;
  if (rc != ZYB_OK)
    log_error_message(rc);
  else
    zyb_info(">>> Success, verify");
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::verify_into(const std::u16string &container_id, const FB::variant &signature_arg, int signature_type,
                              const FB::variant &in_arg, int data_type, int cert_handle) {
  FB::JSObjectPtr signature_obj = zybplugin::page_object(signature_arg);
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  if (!signature_obj || !in) return ZYB_ERR_PARAM;
  if (input_property(data_type) == nullptr) return ZYB_ERR_UNSUPPORTED;
  if (data_type == ZYB_DATA_FILE && !file_names_allowed()) return ZYB_ERR_PARAM;
  int rc = zybplugin::core_texts({&container_id});
  if (rc != ZYB_OK) return rc;
  std::string data;
  if ((rc = read_input(in, data_type, data)) != ZYB_OK) return rc;
  if (data.empty()) return ZYB_ERR_PARAM;
  // The parameters are logged once the data is in hand.
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("Signature:\t%s", "sign_base64 of the signature object");
  zyb_info("Input Data Type:\t%d", data_type);
  zyb_info("Sign Type:\t%d", signature_type);
  std::string signature_text;
  if (!zybplugin::read_text(signature_obj, "sign_base64", signature_text) || signature_text.empty())
    return ZYB_ERR_PARAM;
  CoreBuffer<unsigned char> signature;
  size_t signature_len = 0;
  rc = zyb_decode64(signature_text.c_str(), signature_text.size(), &signature.data, &signature_len);
  if (rc != ZYB_OK) return rc;
  if (signature.data == nullptr || signature_len == 0) return ZYB_ERR_PARAM;
  // Looked up after the last page call: page code may have freed the handle meanwhile.
  struct x509_st *cert = nullptr;
  if (signature_type != ZYB_SIGN_CMS_ATTACHED && signature_type != ZYB_SIGN_CMS_DETACHED) {
    cert = get_x509(cert_handle);
    if (cert == nullptr) return ZYB_ERR_CERT_NOT_FOUND;
  }
  return zyb_verify(container_id.c_str(), signature.data, signature_len, signature_type, bytes_of(data), data.size(),
                    data_type, cert);
}

int ZybPluginAPI::hash(const std::u16string &container_id, const FB::variant &in_arg, int data_type,
                       int encode_to_base64, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  const int rc = hash_into(container_id, in_arg, data_type, encode_to_base64, out_arg);
  m_last_error = rc;
  return rc != ZYB_OK ? -1 : 0;
}

int ZybPluginAPI::hash_into(const std::u16string &container_id, const FB::variant &in_arg, int data_type,
                            int encode_to_base64, const FB::variant &out_arg) {
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (!in || !out) return ZYB_ERR_PARAM;
  if ((data_type != ZYB_DATA_RAW && data_type != ZYB_DATA_BASE64) || encode_to_base64 == 0) return ZYB_ERR_UNSUPPORTED;
  const int checked = zybplugin::core_texts({&container_id});
  if (checked != ZYB_OK) return checked;
  std::string text;
  if (!zybplugin::read_text(in, input_property(data_type), text) || text.empty()) return ZYB_ERR_PARAM;
  const unsigned char *data = bytes_of(text);
  size_t data_len = text.size();
  CoreBuffer<unsigned char> decoded;
  if (data_type == ZYB_DATA_BASE64) {
    int rc = zyb_decode64(text.c_str(), text.size(), &decoded.data, &data_len);
    if (rc != ZYB_OK) return rc;
    // Text that decodes to nothing is still hashed (as no bytes).
    data = decoded.data != nullptr ? decoded.data : kNoBytes;
  }
  CoreBuffer<unsigned char> digest;
  size_t digest_len = 0;
  int rc = zyb_hash(container_id.c_str(), data, data_len, encode_to_base64, &digest.data, &digest_len);
  if (rc != ZYB_OK) return rc;
  const unsigned char *bytes = digest.data != nullptr ? digest.data : kNoBytes;
  if (!zybplugin::write_property(out, "hash_base64", zybplugin::bytes_as_text(bytes, digest_len)) ||
      !zybplugin::write_property(out, "hash_base64_length", static_cast<uint64_t>(digest_len)))
    return ZYB_ERR_PARAM;
  return ZYB_OK;
}
