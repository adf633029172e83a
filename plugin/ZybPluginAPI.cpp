/*
 * Implements the object that page script calls: the constructor binds each script name to a
 * method, and create opens the core library with "zyb.cfg" and writes a session banner to its log.
 * report records a method's outcome, keeping the code in m_last_error and giving the page 0 or -1.
 * Certificates loaded for the page sit in a fixed ring of slots reached by integer handles that
 * carry a round number, so a handle whose slot was reused stops matching. Lists from the core
 * library are kept and released, with every text inside them, by the release_* functions that
 * create and the destructor call.
 */
#include "ZybPluginAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "ZybPlugin.h"
#include "ZybPluginCoreBuffer.h"
#include "ZybPluginOrigin.h"
#include "kit/utf.h"
#include "platform/filesys.h"

// m_plugin is only locked on use, in get_plugin, so this object does not keep the plug-in alive.
ZybPluginAPI::ZybPluginAPI(const std::shared_ptr<ZybPlugin> &plugin, const FB::BrowserHostPtr &host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), m_plugin(plugin), m_host(host) {
  registerProperty("version", FB::make_property(this, &ZybPluginAPI::get_version, &ZybPluginAPI::set_version));
  registerMethod("create", FB::make_method(this, &ZybPluginAPI::create));
  registerMethod("get_guid", FB::make_method(this, &ZybPluginAPI::get_guid));
  registerMethod("get_list_info_size", FB::make_method(this, &ZybPluginAPI::get_list_info_size));
  registerMethod("get_list_info", FB::make_method(this, &ZybPluginAPI::get_list_info));
  registerMethod("get_list_keys_size", FB::make_method(this, &ZybPluginAPI::get_list_keys_size));
  registerMethod("get_list_keys", FB::make_method(this, &ZybPluginAPI::get_list_keys));
  registerMethod("get_list_certs_size", FB::make_method(this, &ZybPluginAPI::get_list_certs_size));
  registerMethod("get_list_certs", FB::make_method(this, &ZybPluginAPI::get_list_certs));
  registerMethod("p11_init", FB::make_method(this, &ZybPluginAPI::p11_init));
  registerMethod("p11_pin_change", FB::make_method(this, &ZybPluginAPI::p11_pin_change));
  registerMethod("p11_pin_unlock", FB::make_method(this, &ZybPluginAPI::p11_pin_unlock));
  registerMethod("key_gen", FB::make_method(this, &ZybPluginAPI::key_gen));
  registerMethod("p11_key_rename", FB::make_method(this, &ZybPluginAPI::p11_key_rename));
  registerMethod("key_delete", FB::make_method(this, &ZybPluginAPI::key_delete));
  registerMethod("req_gen", FB::make_method(this, &ZybPluginAPI::req_gen));
  registerMethod("load_x509_from_container", FB::make_method(this, &ZybPluginAPI::load_x509_from_container));
  registerMethod("load_x509_from_data", FB::make_method(this, &ZybPluginAPI::load_x509_from_data));
  registerMethod("load_x509_from_file", FB::make_method(this, &ZybPluginAPI::load_x509_from_file));
  registerMethod("set_x509", FB::make_method(this, &ZybPluginAPI::set_x509));
  registerMethod("info_x509", FB::make_method(this, &ZybPluginAPI::info_x509));
  registerMethod("free_x509", FB::make_method(this, &ZybPluginAPI::free_x509));
  registerMethod("encrypt", FB::make_method(this, &ZybPluginAPI::encrypt));
  registerMethod("decrypt", FB::make_method(this, &ZybPluginAPI::decrypt));
  registerMethod("sign", FB::make_method(this, &ZybPluginAPI::sign));
  registerMethod("verify", FB::make_method(this, &ZybPluginAPI::verify));
  registerMethod("hash", FB::make_method(this, &ZybPluginAPI::hash));
  registerMethod("send_apdu", FB::make_method(this, &ZybPluginAPI::send_apdu));
  registerMethod("build_message_to_visualize", FB::make_method(this, &ZybPluginAPI::build_message_to_visualize));
  registerMethod("get_last_error", FB::make_method(this, &ZybPluginAPI::get_last_error));
  registerMethod("GetCurrentDir", FB::make_method(this, &ZybPluginAPI::GetCurrentDir));
}

// Frees the three kept lists and every certificate still in the handle table.
ZybPluginAPI::~ZybPluginAPI() {
  release_info_list();
  release_key_list();
  release_cert_list();
  release_certificates();
}

std::shared_ptr<ZybPlugin> ZybPluginAPI::get_plugin() {
  std::shared_ptr<ZybPlugin> plugin = m_plugin.lock();
  // Once the plug-in is gone the page gets a script error instead of a result.
  if (!plugin) throw FB::script_error("The plugin is invalid");
  return plugin;
}

// ---- create, GetCurrentDir ----

int ZybPluginAPI::create() {
  // "logs" is made in the current directory on every call, even one that finds the library already
  // created; failing that, the page gets a script error with the errno text.
  if (platform::make_dir("logs") != 0)
    throw FB::script_error(std::string("Cannot create the directory \"logs\": ") + std::strerror(errno));
  if (created()) return 0;

  // The page's location is read first: reading it may run page code, which may even call
  // `create`; nothing after the core call reaches the page.
  const std::string page = m_host ? m_host->getPageLocation() : std::string();
  // Checked again because page code run by getPageLocation may have completed a create meanwhile.
  if (created()) return 0;

  m_last_error = zyb_create("zyb.cfg", nullptr, ZYB_FLAG_P11_LOGOUT | ZYB_FLAG_CERT_LABEL);
  // The core library's code stays in m_last_error; the page sees only -1.
  if (m_last_error != 0) return -1;

  struct utsname system_name;
  // The system name from uname, else the kit's own OS text.
  const std::string os = uname(&system_name) == 0 ? system_name.sysname : FB::PluginCore::OS;
  const std::string browser = m_host ? m_host->getUserAgent() : FB::PluginCore::Browser;
  const std::string module = get_plugin()->getFSPath();

  // Empty lines around the banner set each session apart in the log.
  for (int i = 0; i < 4; ++i) zyb_info("%s", "");
  zyb_info("****************** ZybPlugin %s ******************", get_version().c_str());
  zyb_info("OS: %s, Browser: %s", os.c_str(), browser.c_str());
  zyb_info("Current Page:\t%s", page.c_str());
  zyb_info("Plugin DLL:\t%s", module.c_str());
  zyb_info("%s", std::string(55, '*').c_str());
  for (int i = 0; i < 4; ++i) zyb_info("%s", "");

  m_trusted_origins = zybplugin::read_trusted_origins("zyb.cfg");
  // An empty table: m_x509_last of -1 and round 0 make the next add_x509 use slot 0 and return
  // handle 1.
  m_x509_last = -1;
  m_x509_round = 0;
  m_created = 1;
  // Lists kept from before are dropped, so none outlives the earlier state.
  release_info_list();
  release_key_list();
  release_cert_list();
  return 0;
}

std::u16string ZybPluginAPI::GetCurrentDir() {
  const std::string dir = platform::current_dir();
  if (dir.empty()) return std::u16string();
  try {
    // Strict UTF-8 conversion first; only when it throws is the core library's lenient conversion
    // used.
    return FB::utf8_to_wstring(dir);
  } catch (const std::exception &) {
    // A name that is not UTF-8: read it leniently rather than lose the answer.
    zybplugin::CoreBuffer<zyb_wchar_t> text;
    if (zyb_utf8_to_unicode(dir.c_str(), &text.data) != ZYB_OK || text.data == nullptr) return std::u16string();
    return std::u16string(text.data);
  }
}

// ---- messages and log lines ----

const char *ZybPluginAPI::error_message(int code) {
  // Codes not listed, such as 1 or 24, give "Unknown Error".
  switch (code) {
    case -1:
      return "General Error";
    case 0:
      return "OK";
    case 2:
      return "Configuration Error";
    case 3:
      return "Configuration records max limit exceeded";
    case 4:
      return "Unknown configuration";
    case 5:
      return "Incorrect parameters";
    case 6:
      return "Memory allocation error";
    case 7:
      return "Crypto not found";
    case 8:
      return "Store error";
    case 9:
      return "Certificate not found";
    case 10:
      return "Key container not found";
    case 11:
      return "Unsupported format";
    case 12:
      return "Key not found";
    case 13:
      return "Incorrect input type";
    case 14:
      return "Incorrect signature type";
    case 15:
      return "Incorrect hash context";
    case 16:
      return "Incorrect PIN type";
    case 17:
      return "Unsupported operation";
    case 18:
      return "Uninitialized slot";
    case 19:
      return "Unable to verify signature";
    case 20:
      return "BASE64 Encoding Error";
    case 21:
      return "Smart Cards subsystem error";
    case 22:
      return "ZYB Engine Error";
    case 23:
      return "PKCS11 Library Error";
    case 25:
      return "No tokens found";
    case 160:
      return "Incorrect PIN";
    case 161:
      return "UNICODE Error";
    case 162:
      return "Encoding Error";
    default:
      return "Unknown Error";
  }
}

void ZybPluginAPI::log_error_message(int code) { zyb_error("Error %d:\t%s", code, error_message(code)); }

void ZybPluginAPI::log_wide_text(const char *format, const zyb_wchar_t *text) {
  // A null text still logs the line, with an empty string in its place.
  if (text == nullptr) {
    zyb_info(format, "");
    return;
  }
  char *converted = nullptr;
  // The text is logged in code page 1251; when the conversion fails an error line is logged
  // instead, and whatever buffer came back is still passed to zyb_free.
  if (zyb_convert_from_unicode(text, CP_1251, &converted) != ZYB_OK || converted == nullptr) {
    zyb_error("zyb_convert_from_unicode for 1251 failed");
    zyb_free(reinterpret_cast<void **>(&converted));
    return;
  }
  zyb_info(format, converted);
  zyb_free(reinterpret_cast<void **>(&converted));
}

int ZybPluginAPI::report(const char *method, int rc) {
  m_last_error = rc;
  // The exact code remains in m_last_error, and every call, success or failure, logs the END
  // marker.
  if (rc != ZYB_OK)
    log_error_message(rc);
  else
    zyb_info(">>> Success, %s", method);
  zybplugin::log_end(method);
  return rc != ZYB_OK ? -1 : 0;
}

// ---- certificate handle table ----

int ZybPluginAPI::slot_of(int handle) const {
  // Handles run from 1: handle h is slot (h-1) % kX509Slots of round (h-1) / kX509Slots, valid
  // only in the current round and up to the last filled slot, so a handle from an earlier round or
  // never handed out gives -1. If kX509Slots were 4, handle 6 would be round 1, slot 1.
  if (handle < 1) return -1;
  const int slot = (handle - 1) % kX509Slots;
  if ((handle - 1) / kX509Slots != m_x509_round || slot > m_x509_last) return -1;
  return slot;
}

struct x509_st *ZybPluginAPI::get_x509(int handle) const {
  const int slot = slot_of(handle);
  return slot < 0 ? nullptr : m_x509[slot];
}

int ZybPluginAPI::add_x509(struct x509_st *cert) {
  const int slot = (m_x509_last + 1) % kX509Slots;
  // The round advances only when the ring wraps back to slot 0 after at least one add; the very
  // first add keeps round 0. Rounds repeat after kX509Rounds, so very old handle numbers come
  // back.
  if (slot == 0 && m_x509_last >= 0) m_x509_round = (m_x509_round + 1) % kX509Rounds;
  // Every load hands over a reference of its own, also when it gives the same certificate again
  // (the engine hands out the one it keeps): the slot's reference goes whatever comes next.
  if (m_x509[slot] != nullptr) zyb_free_x509(&m_x509[slot]);
  m_x509[slot] = cert;
  m_x509_last = slot;
  // The table now owns cert. If kX509Slots were 4, last slot 3 in round 0 gives slot 0 in round 1
  // and handle 1*4+0+1 = 5.
  return m_x509_round * kX509Slots + slot + 1;
}

void ZybPluginAPI::release_certificates() {
  for (struct x509_st *&cert : m_x509)
    if (cert != nullptr) zyb_free_x509(&cert);
}

// ---- kept lists: released with every text and info record inside them ----

namespace {

// zyb_free takes the address of the pointer, as every free in this file does.
void free_text(zyb_wchar_t *&text) { zyb_free(reinterpret_cast<void **>(&text)); }

// Only the seven texts are freed; the record itself belongs to whoever holds it.
void free_info_texts(zyb_crypto_info &info) {
  free_text(info.name);
  free_text(info.alias);
  free_text(info.type);
  free_text(info.path);
  free_text(info.num);
  free_text(info.description);
  free_text(info.serial_number);
}

}  // namespace

void ZybPluginAPI::release_info_list() {
  // A null list skips the loop; the array is freed after the texts inside it.
  for (uint32_t i = 0; m_info_list != nullptr && i < m_info_count; ++i) free_info_texts(m_info_list[i]);
  zyb_free(reinterpret_cast<void **>(&m_info_list));
  m_info_count = 0;
}

void ZybPluginAPI::release_key_list() {
  // The keys of one scope share one info record.
  std::set<zyb_crypto_info *> infos;
  for (uint32_t i = 0; m_key_list != nullptr && i < m_key_count; ++i) {
    zyb_key_info &key = m_key_list[i];
    // The set keeps each shared record once, so it is freed once however many keys point to it.
    if (key.info != nullptr) infos.insert(key.info);
    key.info = nullptr;
    free_text(key.id);
    free_text(key.subject);
    free_text(key.issuer);
    free_text(key.valid_from);
    free_text(key.valid_to);
    free_text(key.serial_number);
  }
  for (zyb_crypto_info *info : infos) {
    free_info_texts(*info);
    zyb_free(reinterpret_cast<void **>(&info));
  }
  zyb_free(reinterpret_cast<void **>(&m_key_list));
  m_key_count = 0;
}

void ZybPluginAPI::release_cert_list() {
  for (uint32_t i = 0; m_cert_list != nullptr && i < m_cert_count; ++i) {
    zyb_cert_info &cert = m_cert_list[i];
    free_text(cert.id);
    free_text(cert.subject);
    free_text(cert.issuer);
    free_text(cert.valid_from);
    free_text(cert.valid_to);
    free_text(cert.serial_number);
  }
  zyb_free(reinterpret_cast<void **>(&m_cert_list));
  m_cert_count = 0;
}

// ---- helpers of the methods ----

namespace zybplugin {

void log_start(const char *method) { zyb_info("********** START ZybPluginAPI::%s() **********", method); }

void log_end(const char *method) { zyb_info("********** END ZybPluginAPI::%s() **********", method); }

FB::JSObjectPtr page_object(const FB::variant &value) {
  // Anything that is not a page object gives a null pointer.
  if (!value.is_of_type<FB::JSObjectPtr>()) return FB::JSObjectPtr();
  return value.cast<FB::JSObjectPtr>();
}

bool read_text(const FB::JSObjectPtr &obj, const char *name, std::string &out) {
  try {
    // When the conversion throws, false is returned and out keeps its earlier value.
    out = obj->GetProperty(name).convert_cast<std::string>();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool read_text(const FB::JSObjectPtr &obj, const char *name, std::u16string &out) {
  try {
    out = obj->GetProperty(name).convert_cast<std::u16string>();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool read_int(const FB::JSObjectPtr &obj, const char *name, int32_t &out) {
  try {
    out = obj->GetProperty(name).convert_cast<int32_t>();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool write_property(const FB::JSObjectPtr &obj, const char *name, const FB::variant &value) {
  try {
    // A failed write is reported as false rather than thrown to the caller.
    obj->SetProperty(name, value);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool has_nul(const std::string &text) { return text.find('\0') != std::string::npos; }

bool has_nul(const std::u16string &text) { return text.find(u'\0') != std::u16string::npos; }

namespace {

// Converts `text` to code page 1251 and back: ZYB_ERR_ENCODING when the way back gives another
// text (a character outside 1251, a NUL inside, a lone surrogate), else ZYB_OK with the narrow
// form in *out when `out` is given. Without `out` the text is secret (a PIN): both converted
// forms are wiped before their buffers go back to the core library.
int exact_1251(const std::u16string &text, std::string *out) {
  CoreBuffer<char> narrow;
  CoreBuffer<zyb_wchar_t> back;
  int rc = zyb_unicode_to_cp1251(text.c_str(), &narrow.data);
  // A null result with ZYB_OK is treated as an encoding failure too.
  if (rc == ZYB_OK && narrow.data == nullptr) rc = ZYB_ERR_ENCODING;
  if (rc == ZYB_OK) rc = zyb_cp1251_to_unicode(narrow.data, &back.data);
  // The texts are compared up to the first zero unit of back, so a NUL inside text makes them
  // differ.
  if (rc == ZYB_OK && (back.data == nullptr || text != back.data)) rc = ZYB_ERR_ENCODING;
  if (rc == ZYB_OK && out != nullptr) *out = narrow.data;
  if (out == nullptr) {
    // The narrow copy is wiped up to its first NUL, the wide one by its length in units times the
    // unit size.
    if (narrow.data != nullptr) explicit_bzero(narrow.data, std::strlen(narrow.data));
    if (back.data != nullptr)
      explicit_bzero(back.data, std::char_traits<zyb_wchar_t>::length(back.data) * sizeof(zyb_wchar_t));
  }
  return rc;
}

}  // namespace

int core_texts(std::initializer_list<const std::u16string *> texts,
               std::initializer_list<const std::u16string *> pins) {
  // Every text and PIN is checked for a NUL before any PIN is converted, so ZYB_ERR_PARAM comes
  // first; only PINs must be exact in 1251, and the first failing one's code is returned.
  for (const std::u16string *text : texts)
    if (has_nul(*text)) return ZYB_ERR_PARAM;
  for (const std::u16string *pin : pins)
    if (has_nul(*pin)) return ZYB_ERR_PARAM;
  for (const std::u16string *pin : pins) {
    const int rc = exact_1251(*pin, nullptr);
    if (rc != ZYB_OK) return rc;
  }
  return ZYB_OK;
}

// Unlike a PIN, the narrow form is kept in out and nothing is wiped.
int file_name_1251(const std::u16string &name, std::string &out) { return exact_1251(name, &out); }

int read_whole_file(const std::string &name, size_t limit, std::vector<unsigned char> &out) {
  out.clear();
  // A name with a NUL inside would open another file.
  if (name.empty() || has_nul(name)) return -1;
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below anyway.
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  // A directory, pipe or device at the name is refused here.
  int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
  if (rc == 0) {
    try {
      // The whole limit is allocated up front; a file longer than limit is read only up to limit
      // bytes, without error.
      out.resize(limit);
    } catch (const std::bad_alloc &) {
      rc = -1;
    }
  }
  size_t got = 0;
  while (rc == 0 && got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    // An interrupted read is retried; a read of 0 ends the loop at end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(rc == 0 ? got : 0);
  // An empty file, like a zero limit, counts as failure. Example: limit 1024 and a 300-byte file
  // read 300, then 0, so out holds 300 bytes and the result is 0.
  return rc == 0 && got > 0 ? 0 : -1;
}

std::u16string wide(const zyb_wchar_t *text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::u16string bytes_as_text(const unsigned char *data, size_t len) {
  std::u16string text;
  text.reserve(len);
  // Each byte becomes one unit of the same value, 0xC0 giving U+00C0; nothing is decoded.
  for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char16_t>(data[i]));
  return text;
}

std::string loggable_bytes(const unsigned char *data, size_t len) {
  bool printable = true;
  // Only when every byte is printable ASCII, 0x20 to 0x7E, is the data logged as text; one other
  // byte turns all of it into uppercase hex, {0x0A, 0xFF} giving "0AFF". Empty data yields an
  // empty string.
  for (size_t i = 0; i < len && printable; ++i) printable = data[i] >= 0x20 && data[i] < 0x7F;
  if (printable) return std::string(reinterpret_cast<const char *>(data), len);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    hex.push_back(digits[data[i] >> 4]);
    hex.push_back(digits[data[i] & 0x0F]);
  }
  return hex;
}

}  // namespace zybplugin
