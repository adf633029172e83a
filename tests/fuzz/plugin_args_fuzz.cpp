// The plug-in's argument conversion, in-process: the scripting object (ZybPluginAPI, made as the
// plug-in makes it, `create` run once in the target's scratch folder with a configuration whose
// one token library does not exist) called by member name with any script values, as a browser
// hands them over: undefined, null, booleans, integers, any doubles, narrow texts of any bytes,
// wide texts of any units and page objects whose properties hold such values (the names the
// methods read, or others) and whose browser may refuse writes. Beside the calls the helpers of
// ZybPluginAPI.h get the same values: page_object, read_text, read_int, file_name_1251,
// bytes_as_text and loggable_bytes.
//
// Checked: a call either answers an integer or text, or fails with the kit's script errors (a
// wrong argument count or kind); no other exception leaves the object; the helpers agree with
// the kit's conversions, a file name in code page 1251 converts back to the very text, and the
// byte texts keep every byte.
//
// Input: byte 0 the member (value modulo the table below); byte 1 bit 0 one argument more, bit 1
// one fewer; then one value per argument: a kind byte (value modulo 8: undefined, null, bool, int,
// double, narrow text, wide text, page object) and its operands (bool 1 byte; int 4 bytes; double
// 8 bytes; narrow text a length byte and bytes; wide text a length byte and units; page object a
// byte whose bit 7 makes the browser refuse writes and whose low bits count the properties, each
// a name byte (below 0xC0: from the list of names the methods read; else a length byte and
// bytes) and a value). Data types 5 (a file name) are given as 1: the target reads no files;
// and there is no PC/SC service (send_apdu fails to connect).
#include <PCSC/winscard.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZybPlugin.h"
#include "ZybPluginAPI.h"
#include "core_fuzz.h"
#include "kit/utf.h"

namespace {

struct Member {
  const char *name;
  size_t argc;
  int data_type_arg;  // index of a data-type argument, or -1
};
const Member kMembers[] = {{"get_guid", 2, -1},
                           {"get_list_info_size", 0, -1},
                           {"get_list_info", 2, -1},
                           {"get_list_keys_size", 2, -1},
                           {"get_list_keys", 2, -1},
                           {"get_list_certs_size", 1, -1},
                           {"get_list_certs", 2, -1},
                           {"p11_init", 4, -1},
                           {"p11_pin_change", 4, -1},
                           {"p11_pin_unlock", 2, -1},
                           {"key_gen", 2, -1},
                           {"p11_key_rename", 3, -1},
                           {"key_delete", 2, -1},
                           {"req_gen", 8, -1},
                           {"load_x509_from_container", 1, -1},
                           {"load_x509_from_data", 2, -1},
                           {"set_x509", 3, -1},
                           {"info_x509", 3, -1},
                           {"free_x509", 1, -1},
                           {"encrypt", 6, -1},
                           {"decrypt", 6, -1},
                           {"sign", 8, 3},
                           {"verify", 6, 4},
                           {"hash", 5, 2},
                           {"send_apdu", 3, -1},
                           {"build_message_to_visualize", 6, 3},
                           {"get_last_error", 0, -1},
                           {"GetCurrentDir", 0, -1},
                           {"toString", 0, -1},
                           {"getAttribute", 1, -1},
                           {"setAttribute", 2, -1}};

// Property names that the methods read from page objects.
const char *const kNames[] = {"oids_count",
                              "oid_1",
                              "oid_type_1",
                              "value_1",
                              "oid_2",
                              "oid_type_2",
                              "value_2",
                              "data",
                              "data_base64",
                              "data_filename",
                              "cert",
                              "cert_base64",
                              "cert_pem",
                              "strings",
                              "count",
                              "length",
                              "0",
                              "1",
                              "apdu",
                              "enc_data",
                              "enc_key",
                              "signature",
                              "signature_base64"};

// A page object: properties in a map; the browser may refuse writes; calls fail as a page
// exception would.
class PageObject : public FB::JSObject {
 public:
  explicit PageObject(bool refuse_writes) : refuse_writes_(refuse_writes) {}
  FB::variant GetProperty(const std::string &name) override {
    auto it = props_.find(name);
    return it != props_.end() ? it->second : FB::variant();
  }
  void SetProperty(const std::string &name, const FB::variant &value) override {
    if (refuse_writes_) throw FB::script_error("refused by the browser");
    props_[name] = value;
  }
  bool HasProperty(const std::string &name) override { return props_.count(name) != 0; }
  FB::variant Invoke(const std::string &, const FB::VariantList &) override {
    throw FB::script_error("not a function");
  }
  std::map<std::string, FB::variant> props_;

 private:
  bool refuse_writes_;
};

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  template <class T>
  T raw() {
    T v{};
    unsigned char b[sizeof(T)];
    for (unsigned char &c : b) c = byte();
    memcpy(&v, b, sizeof(T));
    return v;
  }
};

std::shared_ptr<ZybPlugin> plugin;
std::shared_ptr<ZybPluginAPI> api;

FB::variant make_value(Reader &r, int depth) {
  switch (r.byte() % 8) {
    case 0:
      return FB::variant();
    case 1:
      return FB::variant(FB::FBNull{});
    case 2:
      return FB::variant((r.byte() & 1) != 0);
    case 3:
      return FB::variant(r.raw<int32_t>());
    case 4:
      return FB::variant(r.raw<double>());
    case 5: {
      std::string s;
      for (size_t n = r.byte(); n > 0; --n) s.push_back(static_cast<char>(r.byte()));
      return FB::variant(s);
    }
    case 6: {
      std::u16string s;
      for (size_t n = r.byte(); n > 0; --n) s.push_back(r.raw<char16_t>());
      return FB::variant(s);
    }
    default: {
      if (depth > 0) return FB::variant();
      const uint8_t flags = r.byte();
      auto obj = std::make_shared<PageObject>((flags & 0x80) != 0);
      for (int n = flags & 0x0F; n > 0; --n) {
        const uint8_t pick = r.byte();
        std::string name;
        if (pick < 0xC0) {
          name = kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
        } else {
          for (size_t k = r.byte() % 32; k > 0; --k) name.push_back(static_cast<char>(r.byte()));
        }
        obj->props_[name] = make_value(r, depth + 1);
      }
      return FB::variant(FB::JSObjectPtr(obj));
    }
  }
}

// The helpers of ZybPluginAPI.h on one value.
void check_helpers(const FB::variant &value) {
  FB::JSObjectPtr obj = zybplugin::page_object(value);
  FUZZ_CHECK(static_cast<bool>(obj) == value.is_of_type<FB::JSObjectPtr>());
  if (obj) {
    for (const auto &p : static_cast<PageObject *>(obj.get())->props_) {
      if (p.first.find('\0') != std::string::npos) continue;  // the helpers take names as C texts
      std::string narrow;
      std::u16string wide;
      int32_t number = 0;
      const bool has_narrow = zybplugin::read_text(obj, p.first.c_str(), narrow);
      const bool has_wide = zybplugin::read_text(obj, p.first.c_str(), wide);
      const bool has_int = zybplugin::read_int(obj, p.first.c_str(), number);
      // Texts read as texts, in both forms or in neither; numbers only from whole numbers.
      const bool is_text = p.second.is_of_type<std::string>() || p.second.is_of_type<std::u16string>();
      if (!is_text) FUZZ_CHECK(!has_narrow && !has_wide);
      if (has_narrow && has_wide) FUZZ_CHECK(FB::utf8_to_wstring(narrow) == wide);
      if (has_int) {
        FUZZ_CHECK(p.second.is_of_type<int32_t>() || p.second.is_of_type<double>());
        if (p.second.is_of_type<double>()) FUZZ_CHECK(p.second.cast<double>() == number);
      }
    }
    return;
  }
  std::u16string wide;
  try {
    wide = value.convert_cast<std::u16string>();
  } catch (const FB::bad_variant_cast &) {
    return;
  }
  std::string name;
  if (zybplugin::file_name_1251(wide, name) == ZYB_OK) {
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    zyb_wchar_t *back = nullptr;
    FUZZ_CHECK(zyb_cp1251_to_unicode(name.c_str(), &back) == ZYB_OK && back != nullptr);
    FUZZ_CHECK(wide == std::u16string(back));
    zyb_free(reinterpret_cast<void **>(&back));
  }
  std::string narrow;
  try {
    narrow = value.convert_cast<std::string>();
  } catch (const FB::bad_variant_cast &) {
    return;
  }
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(narrow.data());
  const std::u16string as_text = zybplugin::bytes_as_text(bytes, narrow.size());
  FUZZ_CHECK(as_text.size() == narrow.size());
  for (size_t i = 0; i < narrow.size(); ++i) FUZZ_CHECK(as_text[i] == bytes[i]);
  const std::string loggable = zybplugin::loggable_bytes(bytes, narrow.size());
  FUZZ_CHECK(loggable == narrow || loggable.size() == 2 * narrow.size());
}

}  // namespace

// No PC/SC service: send_apdu reaches no pcscd (the target's functions win over pcsc-lite's).
extern "C" {
LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) { return SCARD_E_NO_SERVICE; }
LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_E_INVALID_HANDLE; }
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { return SCARD_E_INVALID_HANDLE; }
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_E_INVALID_HANDLE; }
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE, DWORD, SCARD_IO_REQUEST *, LPBYTE, LPDWORD) {
  return SCARD_E_INVALID_HANDLE;
}
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The plug-in works in its current folder (its configuration and logs): the target moves into
  // its scratch folder, so inputs named relative to the folder it started in are made absolute.
  static std::vector<std::string> absolute;
  absolute.reserve(static_cast<size_t>(*argc));
  for (int i = 1; i < *argc; ++i) {
    const char *arg = (*argv)[i];
    if (arg[0] == '-' || arg[0] == '/') continue;
    char *path = realpath(arg, nullptr);
    if (path == nullptr) continue;
    absolute.emplace_back(path);
    free(path);
    (*argv)[i] = &absolute.back()[0];
  }
  // The plug-in's "create" opens the core library's log.
  fuzzcommon::KeepFuzzerSignals keep;
  const std::string &dir = fuzzcommon::scratch_dir();
  FUZZ_CHECK(chdir(dir.c_str()) == 0);
  FILE *cfg = fopen("zyb.cfg", "w");
  FUZZ_CHECK(cfg != nullptr);
  fputs(
      "log: { level = \"ERROR\"; size = \"1048576\"; roll_count = \"1\"; };\n"
      "params = (\n"
      "  { name = \"Missing token\"; alias = \"fz\"; type = \"pkcs11\"; lib_linux = \"./no-such-module.so\";"
      " lib_win = \"x.dll\"; lib_mac = \"x\"; }\n);\n",
      cfg);
  fclose(cfg);
  plugin = std::make_shared<ZybPlugin>();
  plugin->setFSPath(dir + "/npZybPlugin64.so");
  api = std::make_shared<ZybPluginAPI>(plugin, nullptr);
  FUZZ_CHECK(api->Invoke("create", {}) == FB::variant(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Reader r{data, size, 2};
  const Member &m = kMembers[data[0] % (sizeof(kMembers) / sizeof(kMembers[0]))];
  size_t argc = m.argc;
  if ((data[1] & 1) != 0) ++argc;
  if ((data[1] & 2) != 0 && argc > 0) --argc;
  FB::VariantList args;
  for (size_t i = 0; i < argc; ++i) {
    args.push_back(make_value(r, 0));
    check_helpers(args.back());
  }
  if (m.data_type_arg >= 0 && static_cast<size_t>(m.data_type_arg) < args.size()) {
    FB::variant &type = args[static_cast<size_t>(m.data_type_arg)];
    try {
      if (type.convert_cast<int>() == ZYB_DATA_FILE) type = FB::variant(ZYB_DATA_RAW);
    } catch (const FB::bad_variant_cast &) {
    }
  }

  FB::variant result;
  try {
    result = api->Invoke(m.name, args);
  } catch (const FB::invalid_arguments &) {
    return 0;
  } catch (const FB::script_error &e) {
    // Only a wrong count or kind of argument is refused by the kit (invalid_arguments); the
    // attribute members refuse a read-only name.
    FUZZ_CHECK(strcmp(m.name, "setAttribute") == 0);
    return 0;
  }
  FUZZ_CHECK(argc == m.argc);
  // (getAttribute answers whatever setAttribute stored.)
  if (strcmp(m.name, "getAttribute") != 0)
    FUZZ_CHECK(result.is_of_type<int32_t>() || result.is_of_type<std::u16string>() ||
               result.is_of_type<std::string>() || result.empty());
  return 0;
}
