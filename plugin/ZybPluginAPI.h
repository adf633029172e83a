// ZybPluginAPI: the scripting object that a page's script talks to. It keeps whether `create`
// has run, the last result code, the three result lists of the listing methods and the table of
// certificate handles, and calls the core library (zyb.h) for every operation. Beside it, the
// helpers of its methods (namespace zybplugin): banners, page objects and their properties, the
// checks and conversions of texts for the core library, and reading a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kit/BrowserHost.h"
#include "kit/JSAPIAuto.h"
#include "kit/JSObject.h"
#include "kit/variant.h"
#include "zyb.h"

class ZybPlugin;

class ZybPluginAPI : public FB::JSAPIAuto {
 public:
  // Size of the certificate handle table. The handle of slot s in round r of the table (r counts
  // its wraps since `create`) is r * kX509Slots + s + 1: the first round's handles run from 1 to
  // kX509Slots, and a handle a page kept names nothing once its slot was reused, never the
  // certificate loaded there later.
  static constexpr int kX509Slots = 1024;
  // Rounds after which the count starts again at 0, so that every handle stays a positive 32-bit
  // integer (a number a page keeps exactly).
  static constexpr int kX509Rounds = INT32_MAX / kX509Slots;
  // Answer of every member but create, get_last_error and GetCurrentDir before `create`.
  static constexpr int kNotCreated = -7;

  ZybPluginAPI(const std::shared_ptr<ZybPlugin> &plugin, const FB::BrowserHostPtr &host);
  ~ZybPluginAPI() override;

  // ---- property ----
  std::string get_version() { return "2.0.6.0"; }
  void set_version(const FB::variant &) {}  // read-only: assignments change nothing

  // ---- members ----
  int create();
  int get_last_error() { return m_last_error; }
  std::u16string GetCurrentDir();

  // Listing (scopes, keys, certificates): a size call fills a kept list, an index call copies
  // one entry onto the page's object.
  int get_list_info_size();
  int get_list_info(int index, const FB::variant &out);
  int get_list_keys_size(const std::u16string &scope, const std::u16string &pin);
  int get_list_keys(int index, const FB::variant &out);
  int get_list_certs_size(const std::u16string &scope);
  int get_list_certs(int index, const FB::variant &out);

  // Tokens and key pairs: each passes its arguments to one core function.
  int p11_init(const std::u16string &container_id, const std::u16string &label, const std::u16string &user_pin,
               const std::u16string &so_pin);
  int p11_pin_change(const std::u16string &container_id, int pin_type, const std::u16string &current_pin,
                     const std::u16string &new_pin);
  int p11_pin_unlock(const std::u16string &container_id, const std::u16string &so_pin);
  int key_gen(const std::u16string &container_id, const std::u16string &pin);
  int p11_key_rename(const std::u16string &container_id, const std::u16string &new_key_id, const std::u16string &pin);
  int key_delete(const std::u16string &container_id, const std::u16string &pin);

  // Certificates and requests. A load answers the handle of the slot it filled, also after a
  // failure (the slot then stays empty).
  int req_gen(const std::u16string &container_id, const std::u16string &pin, const FB::variant &subject,
              const std::string &ext_key_usages, const std::string &cert_policies, const std::string &sign_instrument,
              int format, const FB::variant &out);
  int load_x509_from_container(const std::u16string &container_id);
  int load_x509_from_data(const FB::variant &in, int format);
  int load_x509_from_file(const std::u16string &file_name, int format);
  int set_x509(const std::u16string &container_id, const std::u16string &pin, int cert_handle);
  int info_x509(int cert_handle, int info_type, const FB::variant &out);
  int free_x509(int cert_handle);

  // Encryption for the holder of a certificate and decryption with the own key.
  int encrypt(const std::u16string &container_id, const std::u16string &pin, int cert_handle, const FB::variant &in,
              const FB::variant &enc_data, const FB::variant &enc_key);
  int decrypt(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
              const FB::variant &enc_data, const FB::variant &enc_key, const FB::variant &out);

  // Smart cards, display-device messages and identifiers; none writes a log line of its own.
  int send_apdu(const std::string &reader_name, const FB::variant &in, const FB::variant &out);
  int build_message_to_visualize(int message_kind, const FB::variant &strings, const FB::variant &data, int data_type,
                                 int encode_to_base64, const FB::variant &out);
  int get_guid(const std::u16string &prefix, const FB::variant &out);

  // Signing, verification and hashing.
  int sign(const std::u16string &container_id, const std::u16string &pin, const FB::variant &in, int data_type,
           int hash_type, int encode_to_base64, int signature_type, const FB::variant &out);
  int verify(const std::u16string &container_id, const FB::variant &signature, int signature_type,
             const FB::variant &in, int data_type, int cert_handle);
  int hash(const std::u16string &container_id, const FB::variant &in, int data_type, int encode_to_base64,
           const FB::variant &out);

  // ---- shared routines ----
  // One error line "Error %d:\t%s" with the code's message.
  static void log_error_message(int code);
  static const char *error_message(int code);
  // One information line whose single argument is a wide text, written in code page 1251.
  static void log_wide_text(const char *format, const zyb_wchar_t *text);
  // The certificate of a handle, or NULL when the handle names none.
  struct x509_st *get_x509(int handle) const;
  // The slot of a handle of the current round up to the newest insertion, else -1.
  int slot_of(int handle) const;
  // Whether the page may name local files: its origin is one of the trusted origins. A refusal
  // writes one error line that names the origin.
  bool file_names_allowed();
  // Puts a certificate (or nothing) into the next slot of the table; the slot's handle.
  int add_x509(struct x509_st *cert);

 private:
  // Last step of a method that logs: keeps `rc` as the last error, writes its message line or
  // ">>> Success, <method>", then the end banner; -1 or 0.
  int report(const char *method, int rc);
  // Last steps of a load method: the outcome's line, the certificate (or nothing) into the next
  // slot of the table, the end banner; the slot's handle.
  int finish_load(const char *method, int rc, struct x509_st *cert);
  // encrypt and decrypt without the created check and the last error: their result codes.
  int encrypt_into(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                   const FB::variant &in, const FB::variant &enc_data, const FB::variant &enc_key);
  int decrypt_into(const std::u16string &container_id, const std::u16string &pin, int cert_handle,
                   const FB::variant &enc_data, const FB::variant &enc_key, const FB::variant &out);
  // The three methods above without the created check and the last error: their result codes.
  int send_apdu_into(const std::string &reader_name, const FB::variant &in, const FB::variant &out);
  int build_message_into(int message_kind, const FB::variant &strings, const FB::variant &data, int data_type,
                         int encode_to_base64, const FB::variant &out);
  int get_guid_into(const std::u16string &prefix, const FB::variant &out);
  // sign without the created check, the last error, the banners, the parameter lines and the error
  // line; verify without the created check, the last error, the banner and the outcome line: their
  // result codes.
  int sign_into(const std::u16string &container_id, const std::u16string &pin, const FB::variant &in, int data_type,
                int hash_type, int encode_to_base64, int signature_type, const FB::variant &out);
  int verify_into(const std::u16string &container_id, const FB::variant &signature, int signature_type,
                  const FB::variant &in, int data_type, int cert_handle);
  // hash without the created check and the last error: its result code.
  int hash_into(const std::u16string &container_id, const FB::variant &in, int data_type, int encode_to_base64,
                const FB::variant &out);

  std::shared_ptr<ZybPlugin> get_plugin();
  bool created() const { return m_created != 0; }

  void release_info_list();
  void release_key_list();
  void release_cert_list();
  void release_certificates();

  std::weak_ptr<ZybPlugin> m_plugin;
  FB::BrowserHostPtr m_host;
  int32_t m_created = 0;
  zyb_crypto_info *m_info_list = nullptr;
  uint32_t m_info_count = 0;
  zyb_key_info *m_key_list = nullptr;
  uint32_t m_key_count = 0;
  zyb_cert_info *m_cert_list = nullptr;
  uint32_t m_cert_count = 0;
  struct x509_st *m_x509[kX509Slots] = {};
  int32_t m_x509_last = -1;
  int32_t m_x509_round = 0;
  int32_t m_last_error = 0;
  // The origins of zyb.cfg's "trusted_origins", read by `create`.
  std::vector<std::string> m_trusted_origins;
};

namespace zybplugin {

// "********** START ZybPluginAPI::<name>() **********" and its END form.
void log_start(const char *method);
void log_end(const char *method);

// The page object that a script argument holds; empty when it is null, undefined, a number, a
// text or anything else that is not an object of the page.
FB::JSObjectPtr page_object(const FB::variant &value);

// Reads a property as narrow (UTF-8) or wide text; false when the page object cannot give it
// (absent, of another kind, refused by the browser).
bool read_text(const FB::JSObjectPtr &obj, const char *name, std::string &out);
bool read_text(const FB::JSObjectPtr &obj, const char *name, std::u16string &out);

// Reads a property as a signed 32-bit integer (a whole number in range); false otherwise.
bool read_int(const FB::JSObjectPtr &obj, const char *name, int32_t &out);

// Sets a property; false when the browser refuses it.
bool write_property(const FB::JSObjectPtr &obj, const char *name, const FB::variant &value);

// A wide text of the core library as a script string; a missing text is the empty text.
std::u16string wide(const zyb_wchar_t *text);

// Bytes handed to the page as a script string: every byte becomes one character of the same
// value (U+0000 to U+00FF), so binary results keep each byte.
std::u16string bytes_as_text(const unsigned char *data, size_t len);

// A text for a log line: the bytes as they are when they are printable ASCII, otherwise their
// hexadecimal form.
std::string loggable_bytes(const unsigned char *data, size_t len);

// Whether a text holds a NUL inside. The core library takes its texts zero-terminated and would
// see such a text cut at the NUL (another PIN, label or name) and still report success: every
// method refuses it with ZYB_ERR_PARAM before calling the core.
bool has_nul(const std::string &text);
bool has_nul(const std::u16string &text);

// The checks of a method's texts for the core library: ZYB_ERR_PARAM when one of `texts` or
// `pins` holds a NUL inside, else ZYB_ERR_ENCODING when a PIN does not convert exactly to code page
// 1251, the form in which the core hands PINs to the token (the conversion would put "?" for
// what 1251 cannot hold: another PIN); otherwise ZYB_OK.
int core_texts(std::initializer_list<const std::u16string *> texts,
               std::initializer_list<const std::u16string *> pins = {});

// A file name from the page in code page 1251, the form the core library takes. The conversion
// replaces what 1251 cannot hold by "?", which would name another file: a name that does not
// convert back to itself (a character outside 1251, a NUL inside, a lone surrogate) is refused
// with ZYB_ERR_ENCODING. ZYB_OK or the code for the last error.
int file_name_1251(const std::u16string &name, std::string &out);

// Reads the regular file `name` (opened once; anything else, such as a device or a pipe, is
// refused without reading) into `out`: at most `limit` bytes, as many as were read. 0, or -1
// when the file cannot be opened or read, is not a regular file, or holds nothing.
int read_whole_file(const std::string &name, size_t limit, std::vector<unsigned char> &out);

}  // namespace zybplugin
