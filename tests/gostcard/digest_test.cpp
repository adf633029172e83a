// GOST R 34.11-94 digest (NID 809) of the engine, computed on the software token, against the
// known CryptoPro value of "abc" and against the gost engine run as a separate process.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

const char kAbcCryptoPro[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";

std::vector<unsigned char> pattern(size_t len) {
  std::vector<unsigned char> data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 8));
  return data;
}

struct MdCtx {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Digest of `data` fed in pieces of `piece` bytes (the last one shorter); "" on any failure.
std::string digest(ENGINE *e, const std::vector<unsigned char> &data, size_t piece, const EVP_MD *md = nullptr) {
  if (md == nullptr) md = ENGINE_get_digest(e, NID_id_GostR3411_94);
  MdCtx c;
  if (md == nullptr || EVP_DigestInit_ex(c.ctx, md, e) != 1) return "";
  for (size_t at = 0; at < data.size(); at += piece) {
    if (EVP_DigestUpdate(c.ctx, data.data() + at, std::min(piece, data.size() - at)) != 1) return "";
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.ctx, out, &len) != 1 || len != 32) return "";
  return to_hex(out, len);
}

class GostcardDigestTest : public EngineFixture {
 protected:
  std::string reference(const std::vector<unsigned char> &data) {
    const std::string file = work_dir() + "/data.bin";
    write_file(file, data);
    return reference_gost94(file);
  }
};

TEST_F(GostcardDigestTest, AbcGivesTheCryptoProValueWithTheHashParameterSetAndWithout) {
  const std::vector<unsigned char> abc = {'a', 'b', 'c'};
  EXPECT_EQ(kAbcCryptoPro, digest(engine(), abc, 3));
  EXPECT_EQ(kAbcCryptoPro, reference(abc));

  // Cleared, the token's default parameter set (CryptoPro) applies.
  ASSERT_EQ(1, ctrl(engine(), "SET_HASH_OID", 0, nullptr));
  EXPECT_EQ(kAbcCryptoPro, digest(engine(), abc, 3));

  // The parameter set reaches the token: the test parameters give another value.
  ASSERT_EQ(1, ctrl(engine(), "SET_HASH_OID", 9, const_cast<unsigned char *>(kTestHashOid)));
  const std::string with_test_params = digest(engine(), abc, 3);
  EXPECT_EQ(64u, with_test_params.size());
  EXPECT_NE(kAbcCryptoPro, with_test_params);
}

TEST_F(GostcardDigestTest, MatchesTheReferenceAcrossTheCollectionBuffer) {
  struct Case {
    size_t len;
    size_t piece;
  };
  // Around the 1024-byte first buffer: exactly full, one byte over, pieces that straddle it.
  const Case cases[] = {{1, 1},       {1023, 1023}, {1024, 1024}, {1025, 1025},
                        {1100, 1000}, {3000, 7},    {3000, 3000}, {70000, 1024}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << " bytes in pieces of " << c.piece);
    const std::vector<unsigned char> data = pattern(c.len);
    const std::string expected = reference(data);
    ASSERT_EQ(64u, expected.size());
    EXPECT_EQ(expected, digest(engine(), data, c.piece));
  }
}

TEST_F(GostcardDigestTest, LargeDataInManySmallUpdates) {
  // 4 MiB in the core library's 1024-byte pieces and in odd pieces. Only errors are logged
  // here, so that the work is the engine's collection of data.
  ASSERT_EQ(1, ctrl(engine(), "SET_LOG_LEVEL", 1, nullptr));
  const std::vector<unsigned char> data = pattern(4u << 20);
  const std::string expected = reference(data);
  ASSERT_EQ(64u, expected.size());
  EXPECT_EQ(expected, digest(engine(), data, 1024));
  EXPECT_EQ(expected, digest(engine(), data, 4093));
}

TEST_F(GostcardDigestTest, LargeDigestsOneAfterAnother) {
  // The instance keeps the block of a large digest it finished for the next one: digests of
  // other sizes after it (larger than the block, smaller, and a copied context beside one) give
  // the reference's values.
  ASSERT_EQ(1, ctrl(engine(), "SET_LOG_LEVEL", 1, nullptr));
  const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  for (size_t len : {size_t(3) << 20, size_t(6) << 20, size_t(2) << 20}) {
    SCOPED_TRACE(::testing::Message() << len << " bytes");
    std::vector<unsigned char> data = pattern(len);
    data[0] = static_cast<unsigned char>(len >> 20);  // no digest equals the one before
    const std::string expected = reference(data);
    ASSERT_EQ(64u, expected.size());
    EXPECT_EQ(expected, digest(engine(), data, 1024));
  }
  const std::vector<unsigned char> data = pattern(size_t(5) << 20);
  const size_t split = size_t(3) << 20;
  MdCtx source, copy;
  ASSERT_EQ(1, EVP_DigestInit_ex(source.ctx, md, engine()));
  ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, data.data(), split));
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.ctx, source.ctx));
  ASSERT_EQ(1, EVP_DigestUpdate(copy.ctx, data.data() + split, data.size() - split));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(copy.ctx, out, &len));
  EXPECT_EQ(reference(data), to_hex(out, len));
  ASSERT_EQ(1, EVP_DigestFinal_ex(source.ctx, out, &len));
  EXPECT_EQ(reference(std::vector<unsigned char>(data.begin(), data.begin() + split)), to_hex(out, len));
  EXPECT_EQ(reference(data), digest(engine(), data, 4093));
}

TEST_F(GostcardDigestTest, FinalWithoutDataIsRefusedWithoutTouchingTheToken) {
  MdCtx c;
  ASSERT_EQ(1, EVP_DigestInit_ex(c.ctx, ENGINE_get_digest(engine(), NID_id_GostR3411_94), engine()));
  clear_log();
  unsigned char out[32];
  unsigned int len = 0;
  EXPECT_EQ(0, EVP_DigestFinal_ex(c.ctx, out, &len));
  const std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr("gost_digest_final:ERROR:no data to digest"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("C_")));
}

TEST_F(GostcardDigestTest, FinalFailsCleanlyWithoutAToken) {
  // An instance without a function list, and one whose token went away.
  ENGINE *no_list = load_engine("gostcard-nolist-0");
  ASSERT_NE(nullptr, no_list);
  std::string dir = log_dir() + "/";
  ASSERT_EQ(1, ctrl(no_list, "SET_LOG_DIR", 0, &dir[0]));
  ASSERT_EQ(1, ctrl(no_list, "SET_LOG_LEVEL", 3, nullptr));
  clear_log();
  EXPECT_EQ("", digest(no_list, {'a', 'b', 'c'}, 3));
  EXPECT_THAT(engine_log(), HasSubstr(":gostcard-nolist-0:gost_digest_final:ERROR:C_OpenSession "
                                      "failed - CKR_CRYPTOKI_NOT_INITIALIZED"));

  ASSERT_TRUE(softgost::set_token_present(0, false));
  clear_log();
  EXPECT_EQ("", digest(engine(), {'a', 'b', 'c'}, 3));
  EXPECT_THAT(engine_log(), HasSubstr(":gostcard-test-0:gost_digest_final:ERROR:C_OpenSession "
                                      "failed - CKR_"));
  EXPECT_THAT(engine_log(), HasSubstr(":gostcard-test-0:gost_digest_final:FAILED"));
}

TEST_F(GostcardDigestTest, UpdateAfterFinalNeedsANewInit) {
  MdCtx c;
  const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  ASSERT_EQ(1, EVP_DigestInit_ex(c.ctx, md, engine()));
  ASSERT_EQ(1, EVP_DigestUpdate(c.ctx, "abc", 3));
  unsigned char out[32];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(c.ctx, out, &len));
  EXPECT_EQ(kAbcCryptoPro, to_hex(out, len));
  clear_log();
  EXPECT_EQ(0, EVP_DigestUpdate(c.ctx, "abc", 3));
  EXPECT_THAT(engine_log(), HasSubstr("gost_digest_update:ERROR:CTX not inited"));

  ASSERT_EQ(1, EVP_DigestInit_ex(c.ctx, md, engine()));
  ASSERT_EQ(1, EVP_DigestUpdate(c.ctx, "abc", 3));
  ASSERT_EQ(1, EVP_DigestFinal_ex(c.ctx, out, &len));
  EXPECT_EQ(kAbcCryptoPro, to_hex(out, len));
}

TEST_F(GostcardDigestTest, CopiedContextsContinueIndependently) {
  const std::vector<unsigned char> data = pattern(5000);
  const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  for (size_t split : {size_t(10), size_t(3000)}) {
    SCOPED_TRACE(split);
    MdCtx source, copy;
    ASSERT_EQ(1, EVP_DigestInit_ex(source.ctx, md, engine()));
    ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, data.data(), split));
    ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.ctx, source.ctx));
    // The source goes on with other data and is released first: the copy owns its own buffers.
    ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, "tail", 4));
    unsigned char out[32];
    unsigned int len = 0;
    ASSERT_EQ(1, EVP_DigestFinal_ex(source.ctx, out, &len));
    EVP_MD_CTX_reset(source.ctx);

    ASSERT_EQ(1, EVP_DigestUpdate(copy.ctx, data.data() + split, data.size() - split));
    ASSERT_EQ(1, EVP_DigestFinal_ex(copy.ctx, out, &len));
    EXPECT_EQ(reference(data), to_hex(out, len));
  }
}

// Copies share the data collected beyond the first 1024 bytes until one of them adds data (a copy
// of the whole message would double what a signature holds): whichever order the copies are
// finished, continued or released in, each gives the digest of its own data.
TEST_F(GostcardDigestTest, CopiesShareCollectedDataUntilOneAddsData) {
  const std::vector<unsigned char> data = pattern(5000);
  auto with = [&](const char *tail) {
    std::vector<unsigned char> all = data;
    all.insert(all.end(), tail, tail + strlen(tail));
    return reference(all);
  };
  const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  unsigned char out[32];
  unsigned int len = 0;
  MdCtx source, first, second;
  ASSERT_EQ(1, EVP_DigestInit_ex(source.ctx, md, engine()));
  ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, data.data(), data.size()));
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(first.ctx, source.ctx));
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(second.ctx, first.ctx));
  ASSERT_EQ(1, EVP_DigestFinal_ex(first.ctx, out, &len));
  EXPECT_EQ(reference(data), to_hex(out, len));
  EVP_MD_CTX_reset(first.ctx);
  ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, "a", 1));
  ASSERT_EQ(1, EVP_DigestUpdate(second.ctx, "b", 1));
  ASSERT_EQ(1, EVP_DigestFinal_ex(second.ctx, out, &len));
  EXPECT_EQ(with("b"), to_hex(out, len));
  ASSERT_EQ(1, EVP_DigestFinal_ex(source.ctx, out, &len));
  EXPECT_EQ(with("a"), to_hex(out, len));
}

// A final keeps its session for the next operation instead of closing it: the token sees no
// C_CloseSession (one that would refuse is never asked), the next digest opens no session, and the
// session count stays as it is.
TEST_F(GostcardDigestTest, FinalKeepsItsSessionForTheNextOperation) {
  const std::vector<unsigned char> abc = {'a', 'b', 'c'};
  ASSERT_EQ(kAbcCryptoPro, digest(engine(), abc, abc.size()));
  CK_TOKEN_INFO before{};
  ASSERT_EQ(CKR_OK, functions()->C_GetTokenInfo(0, &before));
  clear_log();
  {
    FailingClose failing(engine(), functions(), 1);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(kAbcCryptoPro, digest(engine(), abc, abc.size()));
    EXPECT_EQ(1, FailingClose::failures_left());
  }
  EXPECT_EQ(3u, log_count("gost_digest_final:PASSED"));
  EXPECT_EQ(0u, log_count("C_CloseSession"));
  CK_TOKEN_INFO after{};
  ASSERT_EQ(CKR_OK, functions()->C_GetTokenInfo(0, &after));
  EXPECT_EQ(before.ulSessionCount, after.ulSessionCount);
}

// A kept session that the token forgot meanwhile (its sessions closed by another hand) is
// replaced by a new one: the digest works as if the session had been opened for it. The login
// went with the sessions: an instance that held one fails the operation instead, and either
// instance reports the loss (TOKEN_LOST) so that its owner starts the slot anew.
TEST_F(GostcardDigestTest, ForgottenKeptSessionIsReplacedUnlessALoginWentWithIt) {
  const std::vector<unsigned char> abc = {'a', 'b', 'c'};
  auto token_lost = [this] {
    int lost = -1;
    EXPECT_EQ(1, ctrl(engine(), "TOKEN_LOST", 0, &lost));
    return lost;
  };
  ASSERT_EQ(kAbcCryptoPro, digest(engine(), abc, abc.size()));
  EXPECT_EQ(0, token_lost());
  ASSERT_EQ(CKR_OK, functions()->C_CloseAllSessions(0));
  clear_log();
  EXPECT_EQ("", digest(engine(), abc, abc.size()));
  EXPECT_THAT(engine_log(), HasSubstr("gost_digest_final:ERROR:C_DigestInit failed - CKR_SESSION_HANDLE_INVALID"));
  EXPECT_EQ(1, token_lost());

  // Without a login the loss takes nothing the digest needs.
  ENGINE *public_only = open_engine(0, "public", nullptr);
  ASSERT_NE(nullptr, public_only);
  ASSERT_EQ(kAbcCryptoPro, digest(public_only, abc, abc.size()));
  ASSERT_EQ(CKR_OK, functions()->C_CloseAllSessions(0));
  clear_log();
  EXPECT_EQ(kAbcCryptoPro, digest(public_only, abc, abc.size()));
  EXPECT_THAT(engine_log(), Not(HasSubstr("ERROR")));
  EXPECT_EQ(1u, log_count("gost_digest_final:PASSED"));
  int lost = -1;
  EXPECT_EQ(1, ctrl(public_only, "TOKEN_LOST", 0, &lost));
  EXPECT_EQ(1, lost);
}

TEST_F(GostcardDigestTest, RecordsOfADigest) {
  clear_log();
  ASSERT_EQ(kAbcCryptoPro, digest(engine(), {'a', 'b', 'c'}, 3));
  const std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:gost_digest_init:STARTED\n"));
  // The message itself never reaches the log: only its length.
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:gost_digest_update:Digest update data length: 3\n"));
  EXPECT_THAT(log, Not(HasSubstr("61 62 63")));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:gost_digest_final:\n>>>Digest final MD\n"
                             "B2 85 05 6D"));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:gost_digest_final:PASSED\n"));
}

}  // namespace
}  // namespace gostcard_test
