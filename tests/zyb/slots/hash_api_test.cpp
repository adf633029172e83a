// Hashing and token logout through libzyb.so as callers use it: zyb_create with a configuration
// that names the software token, the engine gostcard.so started from the library's folder, and
// the digests checked against the gost engine run as a separate `openssl` process.
// The library's caches cannot be reset from outside: every test needs a process of its own (as
// CTest runs them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "slots_util.h"
#include "zyb.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace slotstest;

namespace {

class HashApi : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_work_dir("hash");
    ASSERT_TRUE(prepare_store(work_ + "/store"));
    ASSERT_EQ(0, create(0));
  }

  int create(uint8_t flags) {
    write_file(work_ + "/zyb.cfg", config_text(pkcs11_record("soft", softgost::module_path()) +
                                               capi_record("csp", "Stand-in GOST CSP", 75)));
    return zyb_create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), flags);
  }

  // zyb_hash; the result as hex (raw) or as text (Base64), "" on failure with the code in *rc.
  std::string hash(const std::u16string &id, const std::string &data, int base64, int *rc) {
    unsigned char *out = nullptr;
    size_t out_len = 0;
    *rc =
        zyb_hash(id.c_str(), reinterpret_cast<const unsigned char *>(data.data()), data.size(), base64, &out, &out_len);
    if (*rc != 0) {
      EXPECT_EQ(nullptr, out);
      return "";
    }
    std::string result = base64 == 1 ? std::string(reinterpret_cast<char *>(out), out_len) : to_hex(out, out_len);
    if (base64 == 1) {
      EXPECT_EQ('\0', out[out_len]);
    }
    zyb_free(reinterpret_cast<void **>(&out));
    return result;
  }

  int update(const std::u16string &id, const std::string &data) {
    return zyb_hash_update(id.c_str(), reinterpret_cast<const unsigned char *>(data.data()), data.size());
  }

  std::string final_hex(const std::u16string &id, int *rc) {
    unsigned char *out = nullptr;
    size_t out_len = 0;
    *rc = zyb_hash_final(id.c_str(), &out, &out_len);
    if (*rc != 0) return "";
    std::string hex = to_hex(out, out_len);
    zyb_free(reinterpret_cast<void **>(&out));
    return hex;
  }

  std::string reference(const std::string &data) {
    const std::string file = work_ + "/data.bin";
    write_file(file, data);
    return reference_gost94(file);
  }

  std::string zyb_log() const { return read_file(work_ + "/logs/zyb.log"); }
  std::string engine_log() const { return read_file(work_ + "/logs/engine.log"); }

  std::string work_;
  const std::u16string slot0_ = u"soft/0";
};

TEST_F(HashApi, OneShotMatchesReference) {
  int rc = -1;
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(kAbcDigest, reference("abc"));
  // The engine was started through the cache from the library's folder and logged there.
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("func: zyb_init_gostcard"));
  EXPECT_THAT(log, HasSubstr("gostcard.so"));
  EXPECT_THAT(log, HasSubstr("engine ID was set to gostcard-soft-0"));
  EXPECT_THAT(log, HasSubstr("pkcs11 session was opened"));
  EXPECT_THAT(log, HasSubstr("initializing hashing"));
  EXPECT_THAT(log, HasSubstr("finalizing hashing"));
  EXPECT_THAT(log, HasSubstr("zyb_hash result [0]"));
  EXPECT_THAT(log, Not(HasSubstr("func: zyb_p11_logout")));
  EXPECT_THAT(engine_log(), HasSubstr("gostcard-soft-0"));
}

// Lengths around 1024 bytes (the engine's own buffer), raw and Base64, against the reference.
TEST_F(HashApi, LengthsAndForms) {
  std::mt19937 random(7);
  for (size_t len : {1u, 1023u, 1024u, 1025u, 1500u, 2048u, 5000u}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>(random());
    const std::string expected = reference(data);
    ASSERT_EQ(64u, expected.size());
    int rc = -1;
    EXPECT_EQ(expected, hash(slot0_, data, 0, &rc));
    EXPECT_EQ(expected, hash(slot0_, data, 2, &rc));
    const std::string text = hash(slot0_, data, 1, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(44u, text.size());
    unsigned char *raw = nullptr;
    size_t raw_len = 0;
    ASSERT_EQ(0, zyb_decode64(text.c_str(), text.size(), &raw, &raw_len));
    EXPECT_EQ(expected, to_hex(raw, raw_len));
    zyb_free(reinterpret_cast<void **>(&raw));
  }
}

// The engine gets the data in pieces of at most 1 MiB, one length record each (the empty piece
// after a multiple of the piece never reaches the engine: OpenSSL passes no empty update on).
TEST_F(HashApi, EngineTakesPiecesOfAtMostOneMebibyte) {
  const size_t piece = 1024 * 1024;
  struct {
    size_t len;
    std::vector<std::string> lengths;  // the engine's "Digest update data length" records
  } cases[] = {
      {3, {"3"}},
      {piece, {"1048576"}},
      {2 * piece + 5, {"1048576", "1048576", "5"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    write_file(work_ + "/logs/engine.log", "");
    const std::string data(c.len, 'x');
    int rc = -1;
    EXPECT_EQ(reference(data), hash(slot0_, data, 0, &rc));
    const std::string log = engine_log();
    std::vector<std::string> lengths;
    const std::string mark = "Digest update data length: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      lengths.push_back(log.substr(at + mark.size(), log.find('\n', at) - at - mark.size()));
    EXPECT_EQ(c.lengths, lengths);
  }
}

TEST_F(HashApi, StreamedMatchesOneShot) {
  const std::string a(1500, 'a'), b = "tail of the data";
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, a));
  ASSERT_EQ(0, update(slot0_, ""));
  ASSERT_EQ(0, update(slot0_, b));
  int rc = -1;
  const std::string streamed = final_hex(slot0_, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(reference(a + b), streamed);
  // Base64 chosen at init.
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 1));
  ASSERT_EQ(0, update(slot0_, "abc"));
  unsigned char *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(0, zyb_hash_final(slot0_.c_str(), &out, &out_len));
  EXPECT_EQ(44u, out_len);
  EXPECT_EQ(std::string("soUFbb8Y1zktdnc2lSTdFHR0We2BQ5l+Fjsphvkv1Cw="), std::string(reinterpret_cast<char *>(out)));
  zyb_free(reinterpret_cast<void **>(&out));
}

TEST_F(HashApi, SecondInitStartsOver) {
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "discarded data"));
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "abc"));
  int rc = -1;
  EXPECT_EQ(kAbcDigest, final_hex(slot0_, &rc));
  EXPECT_THAT(zyb_log(), HasSubstr("releazing hash context before initializing"));
}

// Update or final without a started digest: refused, nothing handed out, no crash.
TEST_F(HashApi, NoStartedDigest) {
  int rc = -1;
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, update(slot0_, "abc"));
  unsigned char *out = nullptr;
  size_t out_len = 7;
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, zyb_hash_final(slot0_.c_str(), &out, &out_len));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(7u, out_len);
  // A finished digest is gone.
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "abc"));
  EXPECT_EQ(kAbcDigest, final_hex(slot0_, &rc));
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, update(slot0_, "abc"));
  final_hex(slot0_, &rc);
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, rc);
  // The one-shot form consumes a started digest of the slot.
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "xyz"));
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
  final_hex(slot0_, &rc);
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, rc);
}

// The engine refuses a digest of nothing; the slot's record goes with the failure.
TEST_F(HashApi, EmptyDataFails) {
  int rc = -1;
  const unsigned char byte = 0;
  unsigned char *out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_hash(slot0_.c_str(), &byte, 0, 0, &out, &out_len));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
}

TEST_F(HashApi, BadArguments) {
  const unsigned char data[4] = {1, 2, 3, 4};
  unsigned char *out = nullptr;
  size_t out_len = 0;
  const size_t huge = static_cast<size_t>(INT_MAX) + 1;
  struct Case {
    const char *name;
    int rc;
  } cases[] = {
      {"hash null id", zyb_hash(nullptr, data, 4, 0, &out, &out_len)},
      {"hash null data", zyb_hash(slot0_.c_str(), nullptr, 0, 0, &out, &out_len)},
      {"hash null out", zyb_hash(slot0_.c_str(), data, 4, 0, nullptr, &out_len)},
      {"hash null out_len", zyb_hash(slot0_.c_str(), data, 4, 0, &out, nullptr)},
      // Lengths of 2^31 and more are refused, never cut (the data is not read).
      {"hash 2^31", zyb_hash(slot0_.c_str(), data, huge, 0, &out, &out_len)},
      {"hash max", zyb_hash(slot0_.c_str(), data, SIZE_MAX, 0, &out, &out_len)},
      {"init null id", zyb_hash_init(nullptr, 0)},
      {"update null id", zyb_hash_update(nullptr, data, 4)},
      {"update null data", zyb_hash_update(slot0_.c_str(), nullptr, 0)},
      {"update 2^31", zyb_hash_update(slot0_.c_str(), data, huge)},
      {"final null id", zyb_hash_final(nullptr, &out, &out_len)},
      {"final null out", zyb_hash_final(slot0_.c_str(), nullptr, &out_len)},
      {"final null out_len", zyb_hash_final(slot0_.c_str(), &out, nullptr)},
      {"logout null id", zyb_p11_logout(nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(ZYB_ERR_PARAM, c.rc) << c.name;
  EXPECT_EQ(nullptr, out);
  EXPECT_THAT(zyb_log(), HasSubstr("bad param"));
}

// A refused over-long update leaves the started digest as it was.
TEST_F(HashApi, OverlongUpdateKeepsDigest) {
  const unsigned char data[3] = {'a', 'b', 'c'};
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, zyb_hash_update(slot0_.c_str(), data, 3));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_hash_update(slot0_.c_str(), data, static_cast<size_t>(INT_MAX) + 1));
  int rc = -1;
  EXPECT_EQ(kAbcDigest, final_hex(slot0_, &rc));
}

TEST_F(HashApi, ContainerErrors) {
  int rc = -1;
  hash(u"nosuch/0", "abc", 0, &rc);
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, rc);
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_hash_init(u"nosuch/0", 0));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_p11_logout(u"nosuch/0"));
  // An empty slot.
  ASSERT_TRUE(softgost::set_token_present(2, false, false));
  hash(u"soft/2", "abc", 0, &rc);
  EXPECT_EQ(ZYB_ERR_NO_TOKENS, rc);
}

// A token taken out between two operations: the next one drops the entry and finds no token;
// once it is back, hashing works on a new engine instance.
TEST_F(HashApi, RemovedAndReinsertedToken) {
  int rc = -1;
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
  ASSERT_TRUE(softgost::set_token_present(0, false));
  hash(slot0_, "abc", 0, &rc);
  EXPECT_EQ(ZYB_ERR_NO_TOKENS, rc);
  ASSERT_TRUE(softgost::set_token_present(0, true));
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
  const std::string log = zyb_log();
  EXPECT_EQ(1u, count_of(log, "func: zyb_unload_gostcard"));
  EXPECT_EQ(2u, count_of(log, "pkcs11 session was opened"));
}

// A dropped entry takes its unfinished digest with it.
TEST_F(HashApi, DroppedEntryTakesItsDigest) {
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "abc"));
  ASSERT_TRUE(softgost::set_token_present(0, false));
  ASSERT_TRUE(softgost::set_token_present(0, true));
  int rc = -1;
  final_hex(slot0_, &rc);
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, rc);
  EXPECT_EQ(1u, count_of(zyb_log(), "func: zyb_unload_gostcard"));
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
}

// A slot never started: started without a login, the refused logout only logged.
TEST_F(HashApi, LogoutOfUnstartedSlot) {
  EXPECT_EQ(0, zyb_p11_logout(u"soft/1"));
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("func: zyb_engine"));
  EXPECT_THAT(log, HasSubstr("pkcs11 session was opened"));
  EXPECT_THAT(log, HasSubstr("MAKE_LOGOUT error:  0"));
  EXPECT_THAT(log, HasSubstr("zyb_p11_logout result [0]"));
  EXPECT_THAT(engine_log(), HasSubstr("C_Logout failed - CKR_USER_NOT_LOGGED_IN"));
}

// With ZYB_FLAG_P11_LOGOUT the streamed final logs the slot out, also after a failure; the
// one-shot form and init/update never do.
TEST_F(HashApi, FinalLogsOutUnderFlag) {
  ASSERT_EQ(0, create(ZYB_FLAG_P11_LOGOUT));
  int rc = -1;
  EXPECT_EQ(kAbcDigest, hash(slot0_, "abc", 0, &rc));
  ASSERT_EQ(0, zyb_hash_init(slot0_.c_str(), 0));
  ASSERT_EQ(0, update(slot0_, "abc"));
  EXPECT_THAT(zyb_log(), Not(HasSubstr("func: zyb_p11_logout")));
  EXPECT_EQ(kAbcDigest, final_hex(slot0_, &rc));
  EXPECT_EQ(1u, count_of(zyb_log(), "func: zyb_p11_logout"));
  final_hex(slot0_, &rc);
  EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, rc);
  EXPECT_EQ(2u, count_of(zyb_log(), "func: zyb_p11_logout"));
}

// A "capi" container without the CSP engine module: the start fails and leaves no entry.
TEST_F(HashApi, CspWithoutEngineModule) {
  ASSERT_EQ(0, create(ZYB_FLAG_P11_LOGOUT));
  int rc = -1;
  hash(u"csp/container", "abc", 0, &rc);
  EXPECT_EQ(ZYB_ERR_FAILED, rc);
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_hash_init(u"csp/container", 0));
  unsigned char *out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_hash_final(u"csp/container", &out, &out_len));
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("init_varnock error: 1"));
  EXPECT_THAT(log, Not(HasSubstr("func: zyb_p11_logout")));  // never for a CSP
}

}  // namespace
