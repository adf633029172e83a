// Container identifiers parsed against the crypto records.
#include <algorithm>
#include <new>
#include <utility>

#include "platform/module.h"
#include "test_util.h"

namespace {

// Before each test the fixture loads kTwoRecords. The identifiers below resolve against those
// records, where JaCarta is pkcs11 and VIPNet is capi.
class ZybContainer : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    ASSERT_EQ(ZYB_OK, create_with(zybtest::kTwoRecords));
  }
  // Expected engine libraries sit in the directory of the module that contains path_beside_module.
  std::string beside(const char *name) const {
    return platform::module_dir_of(reinterpret_cast<const void *>(&path_beside_module)) + "/" + name;
  }
};

// Leaves a context as an earlier use may have: every field set, texts of its own held.
void fill_with_stale(zyb_container_ctx *ctx, int byte) {
  // Every fixed field is filled with the given byte and both owned texts are replaced. A
  // successful parse must therefore overwrite each field, or 0x5c bytes show through.
  memset(&ctx->type, byte, sizeof(ctx->type));
  memset(&ctx->slot, byte, sizeof(ctx->slot));
  memset(ctx->pin, byte, sizeof(ctx->pin));
  memset(ctx->key_id, byte, sizeof(ctx->key_id));
  memset(ctx->container_id, byte, sizeof(ctx->container_id));
  ctx->engine_path.reset(zyb_mem_strdup("stale path"));
  ctx->engine_id.reset(zyb_mem_strdup("stale id"));
}

struct Parsed {
  const char16_t *id;
  int result;
  const char *alias;
  int type;
  int slot;
  const char *key_id;
  const char *engine_id;
  const char *log_line;  // an ERROR line expected for a failure
};

// pkcs11 identifiers read alias, slot and key id, skip empty segments and ignore anything after
// the key id. The slot reads like atoi: "x7" gives 0, "12abc" gives 12 and "-1" gives the engine
// id "gostcard-JaCarta--1". For capi, everything after the alias is the key id, with empty
// segments collapsed and a trailing slash dropped, so "a//b" becomes "a/b". Alias matching is
// case-sensitive.
const Parsed kIds[] = {
    {u"JaCarta/0/mykey", 0, "JaCarta", ZYB_CRYPTO_PKCS11, 0, "mykey", "gostcard-JaCarta-0", nullptr},
    {u"/JaCarta//3/", 0, "JaCarta", ZYB_CRYPTO_PKCS11, 3, "", "gostcard-JaCarta-3", nullptr},
    {u"JaCarta/00/k/ignored/too", 0, "JaCarta", ZYB_CRYPTO_PKCS11, 0, "k", "gostcard-JaCarta-0", nullptr},
    {u"JaCarta/x7", 0, "JaCarta", ZYB_CRYPTO_PKCS11, 0, "", "gostcard-JaCarta-0", nullptr},
    {u"JaCarta/12abc", 0, "JaCarta", ZYB_CRYPTO_PKCS11, 12, "", "gostcard-JaCarta-12", nullptr},
    {u"JaCarta/-1", 0, "JaCarta", ZYB_CRYPTO_PKCS11, -1, "", "gostcard-JaCarta--1", nullptr},
    {u"VIPNet", 0, "VIPNet", ZYB_CRYPTO_CAPI, -1, "", "varnock-VIPNet", nullptr},
    {u"VIPNet/a//b", 0, "VIPNet", ZYB_CRYPTO_CAPI, -1, "a/b", "varnock-VIPNet", nullptr},
    {u"VIPNet/LE-1f2e/backup/", 0, "VIPNet", ZYB_CRYPTO_CAPI, -1, "LE-1f2e/backup", "varnock-VIPNet", nullptr},
    {u"", ZYB_ERR_PARAM, nullptr, 0, 0, nullptr, nullptr, "ERROR parse_container_uname: parsing error"},
    {u"///", ZYB_ERR_PARAM, nullptr, 0, 0, nullptr, nullptr, "ERROR parse_container_uname: parsing error"},
    {u"JaCarta", ZYB_ERR_CONTAINER_NOT_FOUND, nullptr, 0, 0, nullptr, nullptr,
     "ERROR parse_container_uname: Slot must be specified for PKCS11 container: 'JaCarta'"},
    {u"/JaCarta/", ZYB_ERR_CONTAINER_NOT_FOUND, nullptr, 0, 0, nullptr, nullptr,
     "ERROR parse_container_uname: Slot must be specified for PKCS11 container: '/JaCarta/'"},
    {u"jacarta/0", ZYB_ERR_CONTAINER_NOT_FOUND, nullptr, 0, 0, nullptr, nullptr,
     "ERROR parse_container_uname: Crypto for container 'jacarta' not found"},
    // A character code page 1251 lacks becomes "?" before the alias is matched.
    {u"JaCart\u4E2D/0", ZYB_ERR_CONTAINER_NOT_FOUND, nullptr, 0, 0, nullptr, nullptr,
     "ERROR parse_container_uname: Crypto for container 'JaCart?' not found"},
};

TEST_F(ZybContainer, IdentifiersAgainstTheRecords) {
  for (const Parsed &p : kIds) {
    // The char16_t units are taken as raw bytes and read as UTF-16LE, the memory layout of a
    // little-endian host.
    std::string id8 = zybtest::iconv_convert(
        std::string(reinterpret_cast<const char *>(p.id), std::char_traits<char16_t>::length(p.id) * 2), "UTF-8",
        "UTF-16LE");
    SCOPED_TRACE(id8);
    zyb_container_ctx ctx;
    fill_with_stale(&ctx, 0x5c);  // whatever the context held before
    // ASSERT ends the whole loop at the first wrong result code.
    ASSERT_EQ(p.result, check_container_name_w(p.id, &ctx, nullptr));
    if (p.result != 0) {
      std::string log = log_text();
      EXPECT_NE(std::string::npos, log.find(p.log_line)) << log;
      // Every failure also logs the generic check_container_name line after the specific reason.
      EXPECT_NE(std::string::npos, log.find("ERROR check_container_name: format container_id '")) << log;
      continue;
    }
    EXPECT_STREQ(p.alias, ctx.record->alias);
    EXPECT_EQ(p.type, ctx.type);
    EXPECT_EQ(p.slot, ctx.slot);
    EXPECT_STREQ(p.key_id, ctx.key_id);
    EXPECT_STREQ(p.engine_id, ctx.engine_id.get());
    EXPECT_EQ(beside(p.type == ZYB_CRYPTO_PKCS11 ? "gostcard.so" : "varnock.so"), ctx.engine_path.get());
    // container_id keeps the identifier exactly as given, in UTF-8, without the parsing
    // normalisation, even for "/JaCarta//3/".
    EXPECT_EQ(id8, ctx.container_id);
    // With no PIN given, the stale bytes must be replaced by an empty string.
    EXPECT_STREQ("", ctx.pin);
    // The texts move with the context; the one moved from holds none.
    const zyb_container_ctx moved(std::move(ctx));
    EXPECT_STREQ(p.engine_id, moved.engine_id.get());
    EXPECT_EQ(nullptr, ctx.engine_path.get());
    EXPECT_EQ(nullptr, ctx.engine_id.get());
  }
}

TEST_F(ZybContainer, PinIsCopiedNeverLoggedAndWipedOnRelease) {
  zyb_container_ctx ctx = {};
  // The PIN is converted to code page 1251 like the identifier, so U+0410 becomes the single byte
  // 0xC0.
  ASSERT_EQ(0, check_container_name_w(u"JaCarta/1/key", &ctx, u"12\u0410secret"));
  EXPECT_STREQ("12\xC0secret", ctx.pin);
  // Moved from, the context holds nothing: no texts, every byte of its PIN and ids zero.
  {
    const zyb_container_ctx moved(std::move(ctx));
    EXPECT_STREQ("12\xC0secret", moved.pin);
    EXPECT_STREQ("key", moved.key_id);
  }
  EXPECT_EQ(nullptr, ctx.engine_path.get());
  EXPECT_EQ(nullptr, ctx.engine_id.get());
  EXPECT_EQ(nullptr, ctx.record);
  // Zero bytes are counted over the whole array, so every byte must be zero, not only the first.
  const auto zero_bytes = [](const char *field, size_t size) {
    return static_cast<size_t>(std::count(field, field + size, 0));
  };
  EXPECT_EQ(sizeof(ctx.pin), zero_bytes(ctx.pin, sizeof(ctx.pin)));
  EXPECT_EQ(sizeof(ctx.key_id), zero_bytes(ctx.key_id, sizeof(ctx.key_id)));
  EXPECT_EQ(sizeof(ctx.container_id), zero_bytes(ctx.container_id, sizeof(ctx.container_id)));

  // Destroyed, the context leaves no copy of the PIN in its memory.
  alignas(zyb_container_ctx) unsigned char storage[sizeof(zyb_container_ctx)];
  // Placement new into raw storage lets the bytes be inspected after the destructor has run, which
  // a normal object would not allow.
  zyb_container_ctx *placed = new (storage) zyb_container_ctx;
  ASSERT_EQ(0, check_container_name_w(u"JaCarta/1/key", placed, u"12\u0410secret"));
  placed->~zyb_container_ctx();
  const std::string left(reinterpret_cast<const char *>(storage), sizeof(storage));
  EXPECT_EQ(std::string::npos, left.find("secret"));

  // A failing parse with a PIN does not put it into the log either.
  ASSERT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, check_container_name_w(u"Nope/1", &ctx, u"12secret"));
  EXPECT_EQ(std::string::npos, log_text().find("secret"));
}

TEST_F(ZybContainer, LengthLimits) {
  zyb_container_ctx ctx = {};
  // "VIPNet/" is 7 bytes, so with 248 more the identifier is 255 bytes, the largest accepted; one
  // more character is refused.
  std::u16string id = u"VIPNet/" + std::u16string(248, u'k');  // 255 bytes
  EXPECT_EQ(0, check_container_name_w(id.c_str(), &ctx, nullptr));
  EXPECT_EQ(248u, strlen(ctx.key_id));
  id += u'k';
  EXPECT_EQ(ZYB_ERR_PARAM, check_container_name_w(id.c_str(), &ctx, nullptr));

  // A 1023-byte PIN fits and a 1024-byte one is refused.
  std::u16string pin(1023, u'1');
  EXPECT_EQ(0, check_container_name_w(u"JaCarta/0", &ctx, pin.c_str()));
  EXPECT_EQ(1023u, strlen(ctx.pin));
  pin += u'1';
  EXPECT_EQ(ZYB_ERR_PARAM, check_container_name_w(u"JaCarta/0", &ctx, pin.c_str()));

  // A null identifier is an encoding error, while a null context is a parameter error.
  EXPECT_EQ(ZYB_ERR_ENCODING, check_container_name_w(nullptr, &ctx, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, check_container_name_w(u"JaCarta/0", nullptr, nullptr));
}

TEST_F(ZybContainer, EngineIdentifierOver255BytesIsRefused) {
  // "gostcard-" + alias + "-" + slot: a 240-byte alias fits with a short slot only.
  std::string alias(240, 'a');
  ASSERT_EQ(ZYB_OK, create_with("log = { level = \"DEBUG\"; };\nparams = ( { name = \"n\"; alias = \"" + alias +
                                "\"; type = \"pkcs11\"; lib_linux = \"x.so\"; } );"));
  std::u16string id(alias.begin(), alias.end());
  zyb_container_ctx ctx = {};
  EXPECT_EQ(0, check_container_name_w((id + u"/12345").c_str(), &ctx, nullptr));  // 255 bytes
  EXPECT_EQ(255u, strlen(ctx.engine_id.get()));
  // This identifier is only 247 bytes and within its limit, so the refusal comes from the 256-byte
  // engine id. The refused call leaves engine_path null.
  EXPECT_EQ(ZYB_ERR_PARAM, check_container_name_w((id + u"/123456").c_str(), &ctx, nullptr));
  EXPECT_EQ(nullptr, ctx.engine_path.get());
}

TEST_F(ZybContainer, WithoutRecordsEveryConvertibleIdIsUnknown) {
  // A later zyb_create with an empty "params" list leaves no records.
  ASSERT_EQ(ZYB_ERR_CONFIG, create_with("log = { level = \"DEBUG\"; }; params = ( );"));
  for (const char16_t *id : {u"JaCarta/0/k", u"", u"///", u"nonsense"}) {
    zyb_container_ctx ctx = {};
    // Even malformed identifiers such as "" and "///" get ZYB_ERR_CONFIG_UNKNOWN, so the missing
    // records are reported before any parsing. A null identifier below still fails conversion
    // first.
    EXPECT_EQ(ZYB_ERR_CONFIG_UNKNOWN, check_container_name_w(id, &ctx, nullptr));
  }
  zyb_container_ctx ctx = {};
  EXPECT_EQ(ZYB_ERR_ENCODING, check_container_name_w(nullptr, &ctx, nullptr));
}

TEST_F(ZybContainer, FirstMatchingRecordWins) {
  // Two records share the alias T, and the earlier one in the list is used. Because it is capi,
  // "5" becomes the key id rather than a slot.
  ASSERT_EQ(
      ZYB_OK,
      create_with("log = { level = \"DEBUG\"; };\n"
                  "params = ( { name = \"first\"; alias = \"T\"; type = \"capi\"; provider_name = \"p\"; provider_num "
                  "= \"1\"; },\n"
                  "           { name = \"second\"; alias = \"T\"; type = \"pkcs11\"; lib_linux = \"x.so\"; } );"));
  zyb_container_ctx ctx = {};
  ASSERT_EQ(0, check_container_name_w(u"T/5", &ctx, nullptr));
  EXPECT_STREQ("first", ctx.record->name);
  EXPECT_EQ(ZYB_CRYPTO_CAPI, ctx.type);
  EXPECT_STREQ("5", ctx.key_id);
}

}  // namespace
