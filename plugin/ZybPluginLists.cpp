// Listing methods of the scripting object: crypto scopes, keys of a scope, certificates of a
// scope. A size method fills a kept list and answers its count; an index method copies one kept
// entry onto the page's object.
#include <string>

#include "ZybPluginAPI.h"

using zybplugin::log_end;
using zybplugin::log_start;

namespace {

// Frames the issuer and subject blocks in the log with a line of 58 dots above and below the text.
const std::string kDots(58, '.');

// Copies of one kept entry's texts. Writing a property onto the page's object may run page code
// (a setter) that calls a size method, which frees the kept list: an index method copies the
// entry first and never reads the list again after its first property write.
struct ScopeTexts {
  // Each field holds the UTF-16 form of the matching core text, so the copy outlives the kept list
  // it was taken from.
  std::u16string alias, name, path, num, type, description, serial_number;

  // Converts every text through wide at once, before any property write can let page code free the
  // record that info points into.
  explicit ScopeTexts(const zyb_crypto_info *info) {
    if (info == nullptr) return;  // a key without scope record: empty texts
    using zybplugin::wide;
    alias = wide(info->alias);
    name = wide(info->name);
    path = wide(info->path);
    num = wide(info->num);
    type = wide(info->type);
    description = wide(info->description);
    serial_number = wide(info->serial_number);
  }
};

// Six texts of a certificate; the template constructor takes any entry type with fields id,
// issuer, subject, valid_from, valid_to and serial_number, so key entries and certificate entries
// share it.
struct CertTexts {
  std::u16string id, issuer, subject, valid_from, valid_to, serial_number;

  template <class Entry>
  explicit CertTexts(const Entry &e) {
    using zybplugin::wide;
    id = wide(e.id);
    issuer = wide(e.issuer);
    subject = wide(e.subject);
    valid_from = wide(e.valid_from);
    valid_to = wide(e.valid_to);
    serial_number = wide(e.serial_number);
  }
};

// The seven texts of a scope, in the order the page receives them.
bool set_crypto_info_properties(const FB::JSObjectPtr &out, const ScopeTexts &info) {
  // The && chain stops at the first failed write: properties written before it stay on the object,
  // and the caller then reports ZYB_ERR_PARAM.
  return zybplugin::write_property(out, "alias", info.alias) && zybplugin::write_property(out, "name", info.name) &&
         zybplugin::write_property(out, "path", info.path) && zybplugin::write_property(out, "num", info.num) &&
         zybplugin::write_property(out, "type", info.type) &&
         zybplugin::write_property(out, "description", info.description) &&
         zybplugin::write_property(out, "serial_number", info.serial_number);
}

// The certificate texts of a key or certificate entry.
bool set_cert_properties(const FB::JSObjectPtr &out, const CertTexts &e) {
  // Only the id keeps its plain name; the other five go out with a cert_ prefix, the serial number
  // as cert_sn.
  return zybplugin::write_property(out, "id", e.id) && zybplugin::write_property(out, "cert_issuer", e.issuer) &&
         zybplugin::write_property(out, "cert_subject", e.subject) &&
         zybplugin::write_property(out, "cert_valid_from", e.valid_from) &&
         zybplugin::write_property(out, "cert_valid_to", e.valid_to) &&
         zybplugin::write_property(out, "cert_sn", e.serial_number);
}

void log_cert_texts(const CertTexts &e) {
  ZybPluginAPI::log_wide_text("ID:\t%s", e.id.c_str());
  // Issuer and subject each stand on their own line between two dot lines, unlike the
  // tab-separated fields around them.
  ZybPluginAPI::log_wide_text(("Issuer: \n\n" + kDots + "\n%s\n" + kDots + "\n").c_str(), e.issuer.c_str());
  ZybPluginAPI::log_wide_text(("Subject: \n\n" + kDots + "\n%s\n" + kDots + "\n").c_str(), e.subject.c_str());
  ZybPluginAPI::log_wide_text("Valid From:\t%s", e.valid_from.c_str());
  ZybPluginAPI::log_wide_text("Valid To:\t\t%s", e.valid_to.c_str());
  ZybPluginAPI::log_wide_text("Serial Number:\t%s", e.serial_number.c_str());
}

}  // namespace

// ---- size methods ----

int ZybPluginAPI::get_list_info_size() {
  if (!created()) return kNotCreated;
  log_start("get_list_info_size");
  zyb_info("Parameters: none");
  // Frees the previous list first, so a failed call leaves no older list for get_list_info to
  // read.
  release_info_list();
  m_last_error = zyb_get_list_info(&m_info_list, &m_info_count);
  // On any nonzero code the pointer and count are cleared, whatever the core call left in them, so
  // the index method's null check refuses every index.
  if (m_last_error != 0) {
    m_info_list = nullptr;
    m_info_count = 0;
    log_error_message(m_last_error);
    log_end("get_list_info_size");
    return -1;
  }
  // The count is cast to int for the page; this method answers that count on success and -1 on
  // failure.
  zyb_info(">>> Success, founded %d crypto", static_cast<int>(m_info_count));
  log_end("get_list_info_size");
  return static_cast<int>(m_info_count);
}

int ZybPluginAPI::get_list_keys_size(const std::u16string &scope, const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("get_list_keys_size");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", scope.c_str());
  zyb_info("User PIN:\thidden");
  // Released before the text check, so a call refused by core_texts also leaves no key list
  // behind.
  release_key_list();
  // The scope goes in core_texts' list of texts and the PIN in its list of PINs; on failure the
  // core listing is never called.
  m_last_error = zybplugin::core_texts({&scope}, {&pin});
  if (m_last_error == ZYB_OK) m_last_error = zyb_get_list_keys(scope.c_str(), pin.c_str(), &m_key_list, &m_key_count);
  if (m_last_error != 0) {
    m_key_list = nullptr;
    m_key_count = 0;
    log_error_message(m_last_error);
    log_end("get_list_keys_size");
    return -1;
  }
  zyb_info(">>> Success, found %d keys", static_cast<int>(m_key_count));
  log_end("get_list_keys_size");
  return static_cast<int>(m_key_count);
}

int ZybPluginAPI::get_list_certs_size(const std::u16string &scope) {
  if (!created()) return kNotCreated;
  log_start("get_list_certs_size");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", scope.c_str());
  release_cert_list();
  // No PIN here: only the scope text is checked before the certificate listing.
  m_last_error = zybplugin::core_texts({&scope});
  if (m_last_error == ZYB_OK) m_last_error = zyb_get_list_certs(scope.c_str(), &m_cert_list, &m_cert_count);
  if (m_last_error != 0) {
    m_cert_list = nullptr;
    m_cert_count = 0;
    log_error_message(m_last_error);
    log_end("get_list_certs_size");
    return -1;
  }
  zyb_info(">>> Success, founded %d certificates", static_cast<int>(m_cert_count));
  log_end("get_list_certs_size");
  return static_cast<int>(m_cert_count);
}

// ---- index methods ----

int ZybPluginAPI::get_list_info(int index, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("get_list_info");
  zyb_info(">>> Parameters");
  zyb_info("Index:\t%d", index);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  // index < 0 is tested before the unsigned cast, which would otherwise turn -1 into a huge value;
  // an index equal to the count, such as 3 of 3, is refused too.
  if (m_info_list == nullptr || index < 0 || static_cast<uint32_t>(index) >= m_info_count || !out) {
    m_last_error = ZYB_ERR_PARAM;
    log_error_message(ZYB_ERR_PARAM);
    return -1;
  }
  // Copied before the first write, because afterwards m_info_list may already have been freed by
  // page code.
  const ScopeTexts info(&m_info_list[index]);
  // A success leaves the last error as it was, whatever page code run by the writes did.
  const int32_t last_error = m_last_error;
  const bool written = set_crypto_info_properties(out, info);
  // A failed write sets ZYB_ERR_PARAM even if page code set some other error meanwhile.
  m_last_error = written ? last_error : ZYB_ERR_PARAM;
  if (!written) {
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_info");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
  // Logs from the copy, never from m_info_list, which may be gone by now.
  log_wide_text("Alias:\t\t%s", info.alias.c_str());
  log_wide_text("Description:\t%s", info.description.c_str());
  log_wide_text("Name:\t\t%s", info.name.c_str());
  log_wide_text("Num:\t\t%s", info.num.c_str());
  log_wide_text("Path:\t\t%s", info.path.c_str());
  log_wide_text("Serial Number:\t%s", info.serial_number.c_str());
  log_wide_text("Type:\t\t%s", info.type.c_str());
  log_end("get_list_info");
  return 0;
}

int ZybPluginAPI::get_list_keys(int index, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("get_list_keys");
  zyb_info(">>> Parameters");
  zyb_info("Index:\t%d", index);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (m_key_list == nullptr || index < 0 || static_cast<uint32_t>(index) >= m_key_count || !out) {
    m_last_error = ZYB_ERR_PARAM;
    zyb_error("Error, incorrect input parameters!");
    return -1;
  }
  // Both copies are taken before any write; a key whose info is null gives empty scope texts.
  const CertTexts key(m_key_list[index]);
  const ScopeTexts scope(m_key_list[index].info);
  const int32_t last_error = m_last_error;
  // Certificate properties go first; if one of them fails, no scope property is written at all.
  const bool written = set_cert_properties(out, key) && set_crypto_info_properties(out, scope);
  m_last_error = written ? last_error : ZYB_ERR_PARAM;
  if (!written) {
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_keys");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
  // Only the certificate texts are logged; the scope texts written onto the object are not.
  log_cert_texts(key);
  log_end("get_list_keys");
  return 0;
}

int ZybPluginAPI::get_list_certs(int index, const FB::variant &out_arg) {
  if (!created()) return kNotCreated;
  log_start("get_list_certs");
  zyb_info(">>> Parameters");
  zyb_info("Index:\t%d", index);
  FB::JSObjectPtr out = zybplugin::page_object(out_arg);
  if (m_cert_list == nullptr || index < 0 || static_cast<uint32_t>(index) >= m_cert_count || !out) {
    m_last_error = ZYB_ERR_PARAM;
    zyb_error("Error, incorrect input parameters!");
    return -1;
  }
  // Copied before the write, as in the other index methods, since the write may free m_cert_list.
  const CertTexts cert(m_cert_list[index]);
  const int32_t last_error = m_last_error;
  const bool written = set_cert_properties(out, cert);
  // Success restores the error saved before the write; failure replaces it with ZYB_ERR_PARAM.
  m_last_error = written ? last_error : ZYB_ERR_PARAM;
  if (!written) {
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_certs");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
  // Logs from the copy rather than the kept list.
  log_cert_texts(cert);
  log_end("get_list_certs");
  return 0;
}
