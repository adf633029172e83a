// Listing methods of the scripting object: crypto scopes, keys of a scope, certificates of a
// scope. A size method fills a kept list and answers its count; an index method copies one kept
// entry onto the page's object.
#include <string>

#include "ZybPluginAPI.h"
#include "ZybPluginUtil.h"

using zybplugin::log_end;
using zybplugin::log_start;

namespace {

const std::string kDots(58, '.');

// The seven texts of a scope, in the order the page receives them.
bool set_crypto_info_properties(const FB::JSObjectPtr &out, const zyb_crypto_info &info) {
  return zybplugin::write_property(out, "alias", zybplugin::wide(info.alias)) &&
         zybplugin::write_property(out, "name", zybplugin::wide(info.name)) &&
         zybplugin::write_property(out, "path", zybplugin::wide(info.path)) &&
         zybplugin::write_property(out, "num", zybplugin::wide(info.num)) &&
         zybplugin::write_property(out, "type", zybplugin::wide(info.type)) &&
         zybplugin::write_property(out, "description", zybplugin::wide(info.description)) &&
         zybplugin::write_property(out, "serial_number", zybplugin::wide(info.serial_number));
}

// The certificate texts of a key or certificate entry.
template <class Entry>
bool set_cert_properties(const FB::JSObjectPtr &out, const Entry &e) {
  return zybplugin::write_property(out, "id", zybplugin::wide(e.id)) &&
         zybplugin::write_property(out, "cert_issuer", zybplugin::wide(e.issuer)) &&
         zybplugin::write_property(out, "cert_subject", zybplugin::wide(e.subject)) &&
         zybplugin::write_property(out, "cert_valid_from", zybplugin::wide(e.valid_from)) &&
         zybplugin::write_property(out, "cert_valid_to", zybplugin::wide(e.valid_to)) &&
         zybplugin::write_property(out, "cert_sn", zybplugin::wide(e.serial_number));
}

template <class Entry>
void log_cert_texts(const Entry &e) {
  ZybPluginAPI::log_wide_text("ID:\t%s", e.id);
  ZybPluginAPI::log_wide_text(("Issuer: \n\n" + kDots + "\n%s\n" + kDots + "\n").c_str(), e.issuer);
  ZybPluginAPI::log_wide_text(("Subject: \n\n" + kDots + "\n%s\n" + kDots + "\n").c_str(), e.subject);
  ZybPluginAPI::log_wide_text("Valid From:\t%s", e.valid_from);
  ZybPluginAPI::log_wide_text("Valid To:\t\t%s", e.valid_to);
  ZybPluginAPI::log_wide_text("Serial Number:\t%s", e.serial_number);
}

}  // namespace

// ---- size methods ----

int ZybPluginAPI::get_list_info_size() {
  if (!created()) return kNotCreated;
  log_start("get_list_info_size");
  zyb_info("Parameters: none");
  release_info_list();
  m_last_error = zyb_get_list_info(&m_info_list, &m_info_count);
  if (m_last_error != 0) {
    m_info_list = nullptr;
    m_info_count = 0;
    log_error_message(m_last_error);
    log_end("get_list_info_size");
    return -1;
  }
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
  release_key_list();
  m_last_error = zyb_get_list_keys(scope.c_str(), pin.c_str(), &m_key_list, &m_key_count);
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
  m_last_error = zyb_get_list_certs(scope.c_str(), &m_cert_list, &m_cert_count);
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
  if (m_info_list == nullptr || index < 0 || static_cast<uint32_t>(index) >= m_info_count || !out) {
    m_last_error = ZYB_ERR_PARAM;
    log_error_message(ZYB_ERR_PARAM);
    return -1;
  }
  const zyb_crypto_info &info = m_info_list[index];
  if (!set_crypto_info_properties(out, info)) {
    m_last_error = ZYB_ERR_PARAM;
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_info");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
  log_wide_text("Alias:\t\t%s", info.alias);
  log_wide_text("Description:\t%s", info.description);
  log_wide_text("Name:\t\t%s", info.name);
  log_wide_text("Num:\t\t%s", info.num);
  log_wide_text("Path:\t\t%s", info.path);
  log_wide_text("Serial Number:\t%s", info.serial_number);
  log_wide_text("Type:\t\t%s", info.type);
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
  const zyb_key_info &key = m_key_list[index];
  static const zyb_crypto_info no_scope = {};
  if (!set_cert_properties(out, key) || !set_crypto_info_properties(out, key.info ? *key.info : no_scope)) {
    m_last_error = ZYB_ERR_PARAM;
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_keys");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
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
  const zyb_cert_info &cert = m_cert_list[index];
  if (!set_cert_properties(out, cert)) {
    m_last_error = ZYB_ERR_PARAM;
    log_error_message(ZYB_ERR_PARAM);
    log_end("get_list_certs");
    return -1;
  }
  zyb_info(">>> Results for index %d", index);
  log_cert_texts(cert);
  log_end("get_list_certs");
  return 0;
}
