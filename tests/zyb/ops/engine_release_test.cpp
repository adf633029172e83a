// Engine instances of dropped tokens: when the token drops the sessions or the login of its
// engine, the core library lets that engine go and starts a new one on the next call. Every engine
// let go must end: the engine module holds at most 64 live instances, so one that stayed for
// each drop would refuse every new engine, and with it every operation on a token, after 64 drops.
#include <gtest/gtest.h>

#include <string>

#include "ops_util.h"

using namespace opstest;

namespace {

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The token taken out and put back without a slot event: every session of the slot is gone.
void out_and_back() {
  ASSERT_TRUE(softgost::set_token_present(0, false, false));
  ASSERT_TRUE(softgost::set_token_present(0, true, false));
}

using EngineRelease = OpsFixture;

TEST_F(EngineRelease, SeventyDroppedEnginesThenSigning) {
  const std::string id = key_id("k");
  const std::string pem = key_with_certificate(0, id, "/CN=Engine Release");
  ASSERT_FALSE(pem.empty());
  X509 *signer = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem.c_str(), ZYB_X509_FORMAT_PEM, &signer));
  const std::u16string container = u16("soft/0/" + id);
  static const unsigned char kData[] = "signed after many dropped engines";
  auto sign = [&](Out &signature) {
    signature.reset();
    return zyb_sign(container.c_str(), kPin, kData, sizeof(kData) - 1, ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_SIMPLE,
                    &signature.data, &signature.len);
  };

  const size_t started_before = count_of(log_text(), "engine was loaded");
  const int kRounds = 70;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // The engine keeps the certificate it read (and so its public key); the first call after a
    // drop starts the new engine.
    X509 *cert = nullptr;
    ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(container.c_str(), &cert));
    zyb_free_x509(&cert);
    out_and_back();
    if (HasFatalFailure()) break;
    // A key operation meets the loss (its outcome is not what this test is about).
    Out signature;
    sign(signature);
  }
  // Each round let one engine go and started another.
  EXPECT_GE(count_of(log_text(), "engine was loaded") - started_before, static_cast<size_t>(kRounds));

  Out signature;
  ASSERT_EQ(ZYB_OK, sign(signature));
  EXPECT_EQ(ZYB_OK, zyb_verify(container.c_str(), signature.data, signature.len, ZYB_SIGN_SIMPLE, kData,
                               sizeof(kData) - 1, ZYB_DATA_RAW, signer));
  zyb_free_x509(&signer);
}

}  // namespace
