// Extra signed attributes of CMS signatures: any list of zyb_sign_attr records (object names or
// dotted identifiers, ASN.1 types, values and their lengths) given to zyb_sign with the key of the
// token stand (token_fuzz.h), attached or detached, DER or Base64. A signature that is made
// verifies with zyb_verify and carries every attribute given; a record whose name is not
// terminated within its field, or whose type is one that OpenSSL cannot hold as the value's bytes
// (BOOLEAN, NULL, OBJECT), is refused with ZYB_ERR_PARAM.
//
// Input: byte 0 bit 0: detached; bit 1: Base64; bits 2-4: the number of records (0-7). Then each
// record: one byte the name's length (cut to the field's 128 bytes: 128 leaves no terminator),
// the name's bytes, one byte the ASN.1 type, two bytes the value's length (big-endian), the value
// (cut to what follows; a length of 0xFFFF gives no value pointer and length 0). The rest is the
// data signed.
#include <openssl/cms.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "token_fuzz.h"

namespace {

using fuzztoken::kContainer;
using fuzztoken::kPin;

struct Attr {
  std::string name;
  int8_t type;
  std::vector<unsigned char> value;
};

std::vector<unsigned char> input(unsigned char flags, const std::vector<Attr> &attrs, const std::string &data) {
  std::vector<unsigned char> in = {static_cast<unsigned char>(flags | (attrs.size() << 2))};
  for (const Attr &a : attrs) {
    in.push_back(static_cast<unsigned char>(a.name.size()));
    in.insert(in.end(), a.name.begin(), a.name.end());
    in.push_back(static_cast<unsigned char>(a.type));
    in.push_back(static_cast<unsigned char>(a.value.size() >> 8));
    in.push_back(static_cast<unsigned char>(a.value.size() & 0xFF));
    in.insert(in.end(), a.value.begin(), a.value.end());
  }
  in.insert(in.end(), data.begin(), data.end());
  return in;
}

std::vector<unsigned char> bytes(const std::string &s) { return std::vector<unsigned char>(s.begin(), s.end()); }

void make_seeds() {
  fuzztoken::stand();
  const std::string data = "Data with signed attributes";
  fuzztoken::write_seed("none", input(0, {}, data));
  fuzztoken::write_seed("utf8_by_oid", input(0, {{"1.2.643.100.111", V_ASN1_UTF8STRING, bytes("Zyb tool 2.0")}}, data));
  fuzztoken::write_seed("detached_base64_two", input(3,
                                                     {{"emailAddress", V_ASN1_IA5STRING, bytes("fuzz@example.org")},
                                                      {"localityName", V_ASN1_PRINTABLESTRING, bytes("Moscow")}},
                                                     data));
  fuzztoken::write_seed("octets_empty_data", input(0, {{"1.2.3.4.5", V_ASN1_OCTET_STRING, {0, 1, 2, 0xFF}}}, ""));
  fuzztoken::write_seed("unknown_name", input(0, {{"noSuchAttributeName", V_ASN1_UTF8STRING, bytes("x")}}, data));
  fuzztoken::write_seed("bmp_odd", input(1, {{"2.5.4.3", V_ASN1_BMPSTRING, {0x04, 0x10, 0x04}}}, data));
  fuzztoken::write_seed("name_without_end", input(0, {{std::string(128, 'a'), V_ASN1_UTF8STRING, bytes("v")}}, data));
}

// The signed attributes of the one signer of a DER CMS structure, or -1 when it does not decode.
int signed_attribute_count(const unsigned char *der, size_t len) {
  const unsigned char *p = der;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)), CMS_ContentInfo_free);
  if (!cms) return -1;
  STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return -1;
  return CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(signers, 0));
}

// True for a name of an attribute that OpenSSL puts into every signature itself.
bool own_attribute(const char *name) {
  ASN1_OBJECT *object = OBJ_txt2obj(name, 0);
  const int nid = object != nullptr ? OBJ_obj2nid(object) : NID_undef;
  ASN1_OBJECT_free(object);
  return nid == NID_pkcs9_contentType || nid == NID_pkcs9_messageDigest || nid == NID_pkcs9_signingTime ||
         nid == NID_SMIMECapabilities;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzztoken::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool detached = (data[0] & 1) != 0;
  const int encode = (data[0] & 2) != 0 ? 1 : 0;
  const int count = (data[0] >> 2) & 7;
  size_t at = 1;
  // The values live in buffers of their exact size.
  std::vector<std::vector<unsigned char>> values(count);
  std::vector<zyb_sign_attr> attrs(count);
  bool terminated = true;
  bool string_types = true;
  for (int i = 0; i < count; ++i) {
    zyb_sign_attr &a = attrs[i];
    memset(&a, 0, sizeof(a));
    size_t name_len = at < size ? data[at++] : 0;
    name_len = std::min({name_len, sizeof(a.oid), size - at});
    memcpy(a.oid, data + at, name_len);
    at += name_len;
    if (memchr(a.oid, '\0', sizeof(a.oid)) == nullptr) terminated = false;
    a.type = at < size ? static_cast<int8_t>(data[at++]) : 0;
    if (a.type == V_ASN1_BOOLEAN || a.type == V_ASN1_NULL || a.type == V_ASN1_OBJECT) string_types = false;
    size_t value_len = 0;
    if (at + 1 < size) value_len = (size_t(data[at]) << 8) | data[at + 1];
    at = std::min(at + 2, size);
    if (value_len == 0xFFFF) {
      a.value = nullptr;
      a.value_len = 0;
      continue;
    }
    value_len = std::min(value_len, size - at);
    values[i].assign(data + at, data + at + value_len);
    at += value_len;
    a.value = values[i].empty() ? reinterpret_cast<const unsigned char *>("") : values[i].data();
    a.value_len = static_cast<int32_t>(value_len);
  }
  const std::vector<unsigned char> msg(data + at, data + size);
  const unsigned char none = 0;
  const unsigned char *msg_p = msg.empty() ? &none : msg.data();

  const int signature_type = detached ? ZYB_SIGN_CMS_DETACHED : ZYB_SIGN_CMS_ATTACHED;
  fuzztoken::Out out;
  const int result =
      zyb_sign(kContainer, kPin, msg_p, msg.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO,
               attrs.empty() ? nullptr : attrs.data(), count, encode, signature_type, &out.data, &out.len);
  if (!terminated || !string_types) {
    FUZZ_CHECK(result == ZYB_ERR_PARAM);
    return 0;
  }
  if (result != ZYB_OK) {
    FUZZ_CHECK(out.data == nullptr);
    return 0;
  }
  FUZZ_CHECK(out.data != nullptr && out.len > 0);
  std::vector<unsigned char> der = out.bytes();
  if (encode) {
    FUZZ_CHECK(out.data[out.len] == '\0' && strlen(reinterpret_cast<char *>(out.data)) == out.len);
    fuzztoken::Out decoded;
    FUZZ_CHECK(zyb_decode64(reinterpret_cast<char *>(out.data), out.len, &decoded.data, &decoded.len) == ZYB_OK);
    der = decoded.bytes();
  }
  // Unless a record names one of them: OpenSSL's own signed attributes (content type, signing
  // time, message digest, S/MIME capabilities) and every one given; the signature verifies.
  for (const zyb_sign_attr &a : attrs)
    if (own_attribute(a.oid)) return 0;
  FUZZ_CHECK(signed_attribute_count(der.data(), der.size()) == 4 + count);
  if (detached && msg.empty()) return 0;  // zyb_verify takes no empty data
  FUZZ_CHECK(zyb_verify(kContainer, der.data(), der.size(), signature_type, detached ? msg_p : nullptr,
                        detached ? msg.size() : 0, ZYB_DATA_RAW, nullptr) == ZYB_OK);
  return 0;
}
