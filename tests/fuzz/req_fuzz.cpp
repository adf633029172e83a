// Certificate requests from outside texts: any subject entries (object names or dotted
// identifiers, string types, values) and any extended key usages, certificate policies and
// signing-tool texts given to zyb_req_gen for the key of the token stand (token_fuzz.h), in each
// format. A request that is made reads back in its format and holds every subject entry given,
// the key usage always and each optional extension exactly when its text was given; an entry
// whose name or value is not terminated within its field is refused with ZYB_ERR_PARAM.
//
// Input: byte 0: the format (value modulo 4, 3 being no format); byte 1: the entry count (value
// modulo 8). Then each entry: one byte the name's length (up to 128: 128 leaves no terminator),
// its bytes, one byte the string type, two bytes the value's length in UTF-16 units (big-endian,
// up to 512: 512 leaves no terminator), its units (little-endian). Then the three texts (extended
// key usages, policies, signing tool), each as two bytes of length (big-endian; 0xFFFF: none)
// and its bytes; whatever is missing at the end counts as no text.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "token_fuzz.h"

namespace {

using fuzztoken::kContainer;
using fuzztoken::kPin;

struct Entry {
  std::string name;
  int8_t type;
  std::u16string value;
};

void put_text(std::vector<unsigned char> &in, const char *text) {
  const size_t len = text != nullptr ? strlen(text) : 0xFFFF;
  in.push_back(static_cast<unsigned char>(len >> 8));
  in.push_back(static_cast<unsigned char>(len & 0xFF));
  if (text != nullptr) in.insert(in.end(), text, text + len);
}

std::vector<unsigned char> input(int format, const std::vector<Entry> &entries, const char *eku, const char *policies,
                                 const char *tool) {
  std::vector<unsigned char> in = {static_cast<unsigned char>(format), static_cast<unsigned char>(entries.size())};
  for (const Entry &e : entries) {
    in.push_back(static_cast<unsigned char>(e.name.size()));
    in.insert(in.end(), e.name.begin(), e.name.end());
    in.push_back(static_cast<unsigned char>(e.type));
    in.push_back(static_cast<unsigned char>(e.value.size() >> 8));
    in.push_back(static_cast<unsigned char>(e.value.size() & 0xFF));
    for (char16_t u : e.value) {
      in.push_back(static_cast<unsigned char>(u & 0xFF));
      in.push_back(static_cast<unsigned char>(u >> 8));
    }
  }
  put_text(in, eku);
  put_text(in, policies);
  put_text(in, tool);
  return in;
}

void make_seeds() {
  fuzztoken::write_seed(
      "cn_only_der", input(ZYB_REQ_FORMAT_DER, {{"commonName", ZYB_UTF8STRING, u"Fuzz"}}, nullptr, nullptr, nullptr));
  fuzztoken::write_seed("every_text_pem", input(ZYB_REQ_FORMAT_PEM,
                                                {{"commonName", ZYB_UTF8STRING, u"\u0418\u0432\u0430\u043d"},
                                                 {"countryName", ZYB_PRINTABLESTRING, u"RU"},
                                                 {"1.2.643.3.131.1.1", ZYB_NUMERICSTRING, u"007710474375"},
                                                 {"emailAddress", ZYB_IA5STRING, u"fuzz@example.org"}},
                                                "clientAuth,emailProtection,1.2.643.2.2.34.6",
                                                "1.2.643.100.113.1,1.2.643.100.113.2", "Zyb 2.0"));
  fuzztoken::write_seed("bmp_and_octets_base64", input(ZYB_REQ_FORMAT_BASE64,
                                                       {{"organizationName", ZYB_BMPSTRING, u"\u041e\u041e\u041e"},
                                                        {"2.5.4.45", ZYB_OCTET_STRING, u"ab"},
                                                        {"title", 77, u"other type"}},
                                                       "critical,codeSigning", "", "\xd0\x98\xd0\xb2"));
  fuzztoken::write_seed("name_and_value_without_end",
                        input(ZYB_REQ_FORMAT_DER, {{std::string(128, 'x'), ZYB_UTF8STRING, std::u16string(512, u'v')}},
                              nullptr, nullptr, nullptr));
  fuzztoken::write_seed("no_entries_bad_format", input(3, {}, "serverAuth", nullptr, nullptr));
}

// Reads the request back in its format.
X509_REQ *read_back(const unsigned char *out, size_t len, int format) {
  std::vector<unsigned char> der;
  if (format == ZYB_REQ_FORMAT_PEM) {
    BIO *bio = BIO_new_mem_buf(out, static_cast<int>(len));
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return req;
  }
  if (format == ZYB_REQ_FORMAT_BASE64) {
    fuzztoken::Out decoded;
    FUZZ_CHECK(zyb_decode64(reinterpret_cast<const char *>(out), len, &decoded.data, &decoded.len) == ZYB_OK);
    der = decoded.bytes();
  } else {
    der.assign(out, out + len);
  }
  const unsigned char *p = der.data();
  X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  FUZZ_CHECK(req == nullptr || p == der.data() + der.size());
  return req;
}

bool has_extension(const STACK_OF(X509_EXTENSION) * exts, const char *oid) {
  ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
  const bool found = X509v3_get_ext_by_OBJ(exts, object, -1) >= 0;
  ASN1_OBJECT_free(object);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzztoken::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t format = data[0] % 4;
  const int count = data[1] % 8;
  size_t at = 2;
  std::vector<zyb_subject_entry> entries(count > 0 ? count : 1);
  bool terminated = true;
  for (int i = 0; i < count; ++i) {
    zyb_subject_entry &e = entries[i];
    memset(&e, 0, sizeof(e));
    size_t name_len = at < size ? data[at++] : 0;
    name_len = std::min({name_len, sizeof(e.oid), size - at});
    memcpy(e.oid, data + at, name_len);
    at += name_len;
    e.oid_type = at < size ? static_cast<int8_t>(data[at++]) : 0;
    size_t units = 0;
    if (at + 1 < size) units = (size_t(data[at]) << 8) | data[at + 1];
    at = std::min(at + 2, size);
    units = std::min({units, sizeof(e.value) / sizeof(e.value[0]), (size - at) / 2});
    for (size_t k = 0; k < units; ++k)
      e.value[k] = static_cast<zyb_wchar_t>(data[at + 2 * k] | (data[at + 2 * k + 1] << 8));
    at += 2 * units;
    if (memchr(e.oid, '\0', sizeof(e.oid)) == nullptr) terminated = false;
    size_t n = 0;
    while (n < sizeof(e.value) / sizeof(e.value[0]) && e.value[n] != 0) ++n;
    if (n == sizeof(e.value) / sizeof(e.value[0])) terminated = false;
  }
  // The texts: exact copies with their terminator; NULL for none.
  std::vector<std::unique_ptr<char[]>> texts(3);
  for (auto &text : texts) {
    if (at + 1 >= size) {
      at = size;
      continue;
    }
    size_t len = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len == 0xFFFF) continue;
    len = std::min(len, size - at);
    text.reset(new char[len + 1]);
    memcpy(text.get(), data + at, len);
    text[len] = '\0';
    at += len;
  }
  const char *eku = texts[0].get(), *policies = texts[1].get(), *tool = texts[2].get();

  fuzztoken::Out out;
  const int result =
      zyb_req_gen(kContainer, kPin, entries.data(), count, eku, policies, tool, format, &out.data, &out.len);
  if (format > ZYB_REQ_FORMAT_BASE64) FUZZ_CHECK(result == ZYB_ERR_FORMAT || result == ZYB_ERR_PARAM);
  if (!terminated) FUZZ_CHECK(result == ZYB_ERR_PARAM || (format > ZYB_REQ_FORMAT_BASE64 && result == ZYB_ERR_FORMAT));
  if (result != ZYB_OK) {
    FUZZ_CHECK(out.data == nullptr);
    return 0;
  }
  FUZZ_CHECK(out.data != nullptr && out.len > 0);
  if (format == ZYB_REQ_FORMAT_BASE64) FUZZ_CHECK(out.data[out.len] == '\0');
  if (format == ZYB_REQ_FORMAT_PEM) FUZZ_CHECK(out.data[out.len - 1] == '\n');
  X509_REQ *req = read_back(out.data, out.len, format);
  FUZZ_CHECK(req != nullptr);
  FUZZ_CHECK(X509_NAME_entry_count(X509_REQ_get_subject_name(req)) == count);
  STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
  FUZZ_CHECK(exts != nullptr);
  auto given = [](const char *t) { return t != nullptr && *t != '\0'; };
  FUZZ_CHECK(has_extension(exts, "2.5.29.15"));
  FUZZ_CHECK(has_extension(exts, "2.5.29.37") == given(eku));
  FUZZ_CHECK(has_extension(exts, "2.5.29.32") == given(policies));
  FUZZ_CHECK(has_extension(exts, "1.2.643.100.111") == given(tool));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return 0;
}
