// Certificate and request methods of the scripting object: loading certificates into the handle
// table, writing one into a container, reading its fields, freeing it, and PKCS#10 requests for
// a container's key pair.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ZybPluginAPI.h"
#include "ZybPluginCoreBuffer.h"

using zybplugin::CoreBuffer;
using zybplugin::log_end;
using zybplugin::log_start;

namespace {

// More subject entries than any certificate name holds are refused before anything is allocated.
constexpr int32_t kMaxSubjectEntries = 256;

// The property of the input object of load_x509_from_data for a format, with its log line; NULL
// for a format that the method refuses.
struct DataFormat {
  // The core's format constant; data_format compares the method's `format` argument with it.
  int format;
  // Name of the input object's property that load_x509_from_data reads as UTF-8 text for this
  // format, e.g. "cert_base64" for ZYB_X509_FORMAT_BASE64.
  const char *property;
  const char *log_line;
};
// Only these three formats have an entry. Any other value makes data_format return NULL, and the
// load then fails with ZYB_ERR_UNSUPPORTED without writing a type line.
const DataFormat kDataFormats[] = {{ZYB_X509_FORMAT_AUTO, "cert", "Certificate Type: Unknown"},
                                   {ZYB_X509_FORMAT_BASE64, "cert_base64", "Certificate Type: Base64"},
                                   {ZYB_X509_FORMAT_PEM, "cert_pem", "Certificate Type: PEM"}};

// Linear search over the three entries; the first entry with an equal format wins.
const DataFormat *data_format(int format) {
  for (const DataFormat &f : kDataFormats)
    if (f.format == format) return &f;
  return nullptr;
}

// Reads the subject object of req_gen into `entries` and logs each entry as it is read. The
// texts must fit their record fields with the terminating zero, and hold no NUL of their own
// (the record would silently end there). ZYB_OK, ZYB_ERR_PARAM or ZYB_ERR_MEMORY.
int read_subject(const FB::JSObjectPtr &subject, std::vector<zyb_subject_entry> &entries, int32_t &count) {
  // oids_count must read as a 32-bit integer; otherwise the result is ZYB_ERR_PARAM and `entries`
  // stays untouched.
  if (!zybplugin::read_int(subject, "oids_count", count)) return ZYB_ERR_PARAM;
  // `count` keeps the value read, even a negative one; req_gen passes it on unchanged with a null
  // entry pointer.
  if (count < 1) return ZYB_OK;  // the core refuses an empty subject itself
  if (count > kMaxSubjectEntries) return ZYB_ERR_PARAM;
  // The cap of 256 runs first, so the resize asks for little memory; an allocation failure still
  // maps to ZYB_ERR_MEMORY instead of escaping as an exception.
  try {
    entries.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc &) {
    return ZYB_ERR_MEMORY;
  }
  zyb_info(">>>>>>> Subject CSR <<<<<<<");
  // Properties are numbered from 1 and entries from 0. For count 2 the loop reads oid_1,
  // oid_type_1 and value_1 into entries[0], then the _2 properties into entries[1].
  for (int32_t k = 1; k <= count; ++k) {
    const std::string n = std::to_string(k);
    std::string oid;
    int32_t oid_type = 0;
    std::u16string value;
    // The first property that cannot be read ends the loop with ZYB_ERR_PARAM; entries read and
    // logged before it stay in the vector, but req_gen reports the error and never calls the core.
    if (!zybplugin::read_text(subject, ("oid_" + n).c_str(), oid) ||
        !zybplugin::read_int(subject, ("oid_type_" + n).c_str(), oid_type) ||
        !zybplugin::read_text(subject, ("value_" + n).c_str(), value))
      return ZYB_ERR_PARAM;
    zyb_subject_entry &entry = entries[static_cast<size_t>(k - 1)];
    // `>=` keeps one element free for the terminating zero: a field of N elements takes at most
    // N-1 characters.
    if (oid.size() >= sizeof entry.oid || zybplugin::has_nul(oid) ||
        value.size() >= sizeof entry.value / sizeof entry.value[0] || zybplugin::has_nul(value))
      return ZYB_ERR_PARAM;
    // size() + 1 also copies the terminating zero that c_str() guarantees.
    std::memcpy(entry.oid, oid.c_str(), oid.size() + 1);
    // Only the low 8 bits survive, reinterpreted as signed: 300 becomes 44 and 200 becomes -56.
    entry.oid_type = static_cast<int8_t>(static_cast<uint8_t>(oid_type & 0xFF));
    std::memcpy(entry.value, value.c_str(), (value.size() + 1) * sizeof(zyb_wchar_t));
    zyb_info("OID:\t%s", oid.c_str());
    ZybPluginAPI::log_wide_text("Value:\t%s", value.c_str());
    zyb_info("================================");
  }
  zyb_info(">>>>>>> END Subject CSR <<<<<<<");
  return ZYB_OK;
}

}  // namespace

// ---- loading ----

int ZybPluginAPI::finish_load(const char *method, int rc, struct x509_st *cert) {
  // A certificate the core handed back along with a failure is freed, so the slot below receives
  // NULL.
  if (rc != ZYB_OK) {
    if (cert != nullptr) zyb_free_x509(&cert);
    log_error_message(rc);
  } else {
    zyb_info(">>> Success, %s", method);
  }
  m_last_error = rc;
  // Every load uses up a slot, on failure too, and answers its handle; the page learns the outcome
  // only from get_last_error.
  const int handle = add_x509(cert);
  log_end(method);
  return handle;
}

int ZybPluginAPI::load_x509_from_container(const std::u16string &container_id) {
  if (!created()) return kNotCreated;
  log_start("load_x509_from_container");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  struct x509_st *cert = nullptr;
  // A NUL inside the container ID gives ZYB_ERR_PARAM, so the core is not called and the slot
  // stays empty.
  int rc = zybplugin::core_texts({&container_id});
  if (rc == ZYB_OK) rc = zyb_load_x509_from_container(container_id.c_str(), &cert);
  return finish_load("load_x509_from_container", rc, cert);
}

int ZybPluginAPI::load_x509_from_data(const FB::variant &in_arg, int format) {
  if (!created()) return kNotCreated;
  log_start("load_x509_from_data");
  zyb_info(">>> Parameters");
  const DataFormat *f = data_format(format);
  if (f != nullptr) zyb_info("%s", f->log_line);

  struct x509_st *cert = nullptr;
  int rc = ZYB_OK;
  // The page object is taken even for an unsupported format; that case is decided first below.
  FB::JSObjectPtr in = zybplugin::page_object(in_arg);
  std::string text;
  if (f == nullptr) {
    rc = ZYB_ERR_UNSUPPORTED;
  } else if (!in || !zybplugin::read_text(in, f->property, text)) {
    rc = ZYB_ERR_PARAM;
  } else {
    zyb_info("Certificate:\t%s", text.c_str());
    // An empty property is refused here rather than handed to the core.
    if (text.empty())
      rc = ZYB_ERR_PARAM;
    else
      rc = zyb_load_x509_from_data(reinterpret_cast<const unsigned char *>(text.data()), text.size(), format, &cert);
  }
  return finish_load("load_x509_from_data", rc, cert);
}

int ZybPluginAPI::load_x509_from_file(const std::u16string &file_name, int format) {
  if (!created()) return kNotCreated;
  log_start("load_x509_from_file");
  zyb_info(">>> Parameters");
  log_wide_text("Filename:\t%s", file_name.c_str());
  zyb_info("Certificate Format:\t%d", format);
  struct x509_st *cert = nullptr;
  std::string name;
  // The origin check comes before any conversion, and a refusal also gives ZYB_ERR_PARAM.
  int rc = file_names_allowed() ? zybplugin::file_name_1251(file_name, name) : ZYB_ERR_PARAM;
  if (rc == ZYB_OK) rc = zyb_load_x509_from_file(name.c_str(), format, &cert);
  return finish_load("load_x509_from_file", rc, cert);
}

// ---- using and freeing a handle ----

int ZybPluginAPI::set_x509(const std::u16string &container_id, const std::u16string &pin, int cert_handle) {
  if (!created()) return kNotCreated;
  log_start("set_x509");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  // The handle is resolved first, but the text checks on the next line take precedence: a bad PIN
  // is reported even when the handle is stale.
  struct x509_st *cert = get_x509(cert_handle);
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc == ZYB_OK && cert == nullptr) rc = ZYB_ERR_CERT_NOT_FOUND;
  if (rc == ZYB_OK) rc = zyb_set_x509(container_id.c_str(), pin.c_str(), cert);
  return report("set_x509", rc);
}

int ZybPluginAPI::info_x509(int cert_handle, int info_type, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("info_x509");
  zyb_info(">>> Parameters");
  zyb_info("Handle:\t%d", cert_handle);
  zyb_info("Info Type:\t%d", info_type);

  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  int rc = ZYB_OK;
  struct x509_st *cert = nullptr;
  if (!out) {
    rc = ZYB_ERR_PARAM;
  } else if (info_type == ZYB_X509_INFO_CERT_DER) {
    m_last_error = ZYB_ERR_UNSUPPORTED;
    log_error_message(ZYB_ERR_UNSUPPORTED);
    zyb_error("Unsupported format: DER");
    log_end("info_x509");
    return -1;
  } else if ((cert = get_x509(cert_handle)) == nullptr) {
    rc = ZYB_ERR_CERT_NOT_FOUND;
  }
  if (rc != ZYB_OK) return report("info_x509", rc);

  CoreBuffer<unsigned char> info;
  int info_len = 0;
  rc = zyb_info_x509(cert, info_type, &info.data, &info_len);
  // A success without data or with a negative length is treated as ZYB_ERR_GENERAL before anything
  // is copied.
  if (rc == ZYB_OK && (info.data == nullptr || info_len < 0)) rc = ZYB_ERR_GENERAL;
  if (rc != ZYB_OK) return report("info_x509", rc);

  // Types 1 and 10 are narrow texts ending in a zero byte (the core's length counts it for 1, not
  // for 10); the others are wide texts of info_len characters.
  const bool narrow = info_type == ZYB_X509_INFO_CERT_BASE64 || info_type == ZYB_X509_INFO_CERT_PEM;
  std::string narrow_text;
  std::u16string wide_text;
  if (narrow) {
    const char *chars = reinterpret_cast<const char *>(info.data);
    // strnlen stops at the first zero byte or at info_len, whichever comes first: for "abcd" with
    // info_len 5 the text has 4 characters.
    narrow_text.assign(chars, strnlen(chars, static_cast<size_t>(info_len)));
  } else {
    wide_text.resize(static_cast<size_t>(info_len));
    // Each character is two bytes, so info_len 3 copies 6 bytes.
    std::memcpy(&wide_text[0], info.data, wide_text.size() * sizeof(char16_t));
  }
  const FB::variant value = narrow ? FB::variant(narrow_text) : FB::variant(wide_text);
  // info_length is the core's count as given; for type 1 it includes the zero byte, one more than
  // the text written to "info".
  if (!zybplugin::write_property(out, "info", value) || !zybplugin::write_property(out, "info_length", info_len))
    return report("info_x509", ZYB_ERR_PARAM);
  // The success path writes its own result lines instead of calling report.
  m_last_error = ZYB_OK;
  zyb_info(">>> Results");
  if (narrow)
    zyb_info("x509 Info:\t%s", narrow_text.c_str());
  else
    log_wide_text("x509 Info:\t%s", wide_text.c_str());
  zyb_info("x509 Info Length:\t%d", info_len);
  log_end("info_x509");
  return 0;
}

int ZybPluginAPI::free_x509(int cert_handle) {
  if (!created()) return kNotCreated;
  log_start("free_x509");
  zyb_info(">>> Parameters");
  zyb_info("Handle:\t%d", cert_handle);
  // A handle outside the current round maps to -1, so a stale handle leaves the certificate now in
  // that slot alone.
  const int slot = slot_of(cert_handle);
  if (slot >= 0 && m_x509[slot] != nullptr) zyb_free_x509(&m_x509[slot]);
  // The answer is 0 and the log says Success even when the handle named nothing; the last error is
  // not changed.
  zyb_info(">>> Success, free_x509");
  log_end("free_x509");
  return 0;
}

// ---- requests ----

int ZybPluginAPI::req_gen(const std::u16string &container_id, const std::u16string &pin, const FB::variant &subject_arg,
                          const std::string &ext_key_usages, const std::string &cert_policies,
                          const std::string &sign_instrument, int format, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("req_gen");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  const char *text_property = nullptr, *length_property = nullptr, *format_line = nullptr;
  // Each supported request format selects its pair of output properties and its log line.
  if (format == ZYB_REQ_FORMAT_PEM) {
    text_property = "req_pem";
    length_property = "req_pem_length";
    format_line = "Request Format: PEM";
  } else if (format == ZYB_REQ_FORMAT_BASE64) {
    text_property = "req_base64";
    length_property = "req_base64_length";
    format_line = "Request Format: Base64";
  } else {
    // An unsupported format is refused before the page objects are read.
    m_last_error = ZYB_ERR_UNSUPPORTED;
    return -1;
  }

  FB::JSObjectPtr subject = zybplugin::page_object(subject_arg);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  std::vector<zyb_subject_entry> entries;
  int32_t count = 0;
  // read_subject only runs when both page objects exist, and it logs each entry as it reads it.
  int rc = subject && out ? read_subject(subject, entries, count) : ZYB_ERR_PARAM;
  if (rc == ZYB_OK &&
      (zybplugin::has_nul(ext_key_usages) || zybplugin::has_nul(cert_policies) || zybplugin::has_nul(sign_instrument)))
    rc = ZYB_ERR_PARAM;
  // Subject and NUL errors are found before a PIN's code page 1251 conversion is checked.
  if (rc == ZYB_OK) rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc != ZYB_OK) return report("req_gen", rc);

  zyb_info("Extended Key Usages:\t%s", ext_key_usages.c_str());
  zyb_info("Certificate Policies:\t%s", cert_policies.c_str());
  zyb_info("Sign Instrument:\t%s", sign_instrument.c_str());
  CoreBuffer<unsigned char> request;
  size_t request_len = 0;
  // With no entries the core gets a null pointer and the count as read.
  rc = zyb_req_gen(container_id.c_str(), pin.c_str(), entries.empty() ? nullptr : entries.data(), count,
                   ext_key_usages.c_str(), cert_policies.c_str(), sign_instrument.c_str(), static_cast<uint8_t>(format),
                   &request.data, &request_len);
  // After a failure the properties still say so: an empty text and length 0.
  const std::u16string text =
      rc == ZYB_OK && request.data != nullptr ? zybplugin::bytes_as_text(request.data, request_len) : std::u16string();
  // The properties are written on failure too. A write error only replaces the result when the
  // core had succeeded, so the core's own error code stands.
  if (!zybplugin::write_property(out, text_property, text) ||
      !zybplugin::write_property(out, length_property, static_cast<uint64_t>(text.size()))) {
    if (rc == ZYB_OK) rc = ZYB_ERR_PARAM;
  }
  zyb_info("%s", format_line);
  zyb_info(">>> Results");
  zyb_info("Result Code:\t%d", rc);
  // Narrowing each character back to char gives the original bytes, since every character is at
  // most U+00FF.
  zyb_info("CSR:\t%s", std::string(text.begin(), text.end()).c_str());
  zyb_info("CSR Length:\t%d", static_cast<int>(text.size()));
  // The last error is set only after the page's properties were written, so it holds this call's
  // result.
  m_last_error = rc;
  if (rc != ZYB_OK) log_error_message(rc);
  log_end("req_gen");
  return rc != ZYB_OK ? -1 : 0;
}
