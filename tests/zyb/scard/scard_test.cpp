// Smart cards through libzyb.so, the tests' own pcscd (CTest fixture "pcscd") with Debian's vpcd
// reader driver and a virtual card that the tests plug in and take out: connecting, APDUs in
// hexadecimal and binary form both ways, long answers, resets, an absent card, an unknown reader,
// and the card reset that token initialisation does in the token's reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../slots/slots_util.h"
#include "pcsc_testing.h"
#include "zyb.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace slotstest;
using pcsctest::kCardReader;
using pcsctest::kEmptyReader;
using testcommon::HexCase;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

const char kSelectText[] = "00A4040008A000000003000000";

// The answer of one zyb_scard_transmit: the result, the response buffer (all of it) and the
// length written (0xDEADBEEF when none was).
struct Answer {
  int rc = -1;
  Bytes buffer;
  uint32_t len = 0xDEADBEEF;
  Bytes data() const { return Bytes(buffer.begin(), buffer.begin() + (rc == ZYB_OK ? len : 0)); }
};

Answer transmit(const Bytes &apdu, char apdu_format, char resp_format) {
  Answer a;
  a.buffer.assign(ZYB_SCARD_RESP_SIZE, 0xEE);
  a.rc =
      zyb_scard_transmit(apdu.data(), static_cast<int>(apdu.size()), apdu_format, resp_format, a.buffer.data(), &a.len);
  return a;
}

// The response of the card's long-answer command (80 CA) of n bytes in all.
Bytes long_answer(size_t n) {
  Bytes out(n - 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i & 0xFF);
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

class SmartCards : public ::testing::Test {
 protected:
  void SetUp() override {
    pcsctest::use_test_pcscd();
    ASSERT_NE(0, pcsctest::card_reader_port()) << "no pcscd of the tests (fixture pcscd)";
    work_ = make_work_dir("scard");
    write_file(work_ + "/zyb.cfg", config_text(pkcs11_record("soft", softgost::module_path())));
    ASSERT_EQ(ZYB_OK, zyb_create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), 0));
    card_ = std::make_unique<pcsctest::VirtualCard>(work_ + "/card-events", atr());
    ASSERT_TRUE(card_->wait_inserted()) << "the virtual card did not come up";
  }
  void TearDown() override {
    zyb_scard_disconnect();
    if (card_ != nullptr) {
      EXPECT_TRUE(card_->unplug());
    }
  }
  virtual std::string atr() const { return ""; }

  std::string log_text() const { return read_file(work_ + "/logs/zyb.log"); }
  // The commands the card received, in hex.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string &e : card_->events())
      if (e.rfind("apdu ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }

  std::string work_;
  std::unique_ptr<pcsctest::VirtualCard> card_;
};

TEST_F(SmartCards, ConnectTransmitDisconnect) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(2u, protocol) << "T=1";
  Answer a = transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX);
  ASSERT_EQ(ZYB_OK, a.rc);
  EXPECT_EQ(4u, a.len);
  EXPECT_EQ("9000", text(a.data()));
  EXPECT_EQ(0xEE, a.buffer[4]) << "no terminator after the text";
  EXPECT_EQ(std::vector<std::string>{kSelectText}, commands()) << "26 characters send 13 bytes";
  EXPECT_EQ(ZYB_OK, zyb_scard_disconnect());
  EXPECT_EQ(ZYB_OK, zyb_scard_disconnect());

  a = transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX);
  EXPECT_EQ(ZYB_ERR_SCARD, a.rc);
  EXPECT_EQ(Bytes(ZYB_SCARD_RESP_SIZE, 0xEE), a.buffer);
  EXPECT_EQ(0xDEADBEEFu, a.len);
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("reader_name: Zyb Virtual PCD 00 00\n"));
  EXPECT_THAT(log, HasSubstr("apdu_format: 1, resp_format: 1, apdu_len: 26\n"));
  EXPECT_THAT(log, HasSubstr("ERROR SCardTransmit failed [0x80100003]"));
  EXPECT_THAT(log, HasSubstr("zyb_scard_disconnect result [0]"));
}

// The card's echo command through the four combinations of forms (any form but 1 is binary).
TEST_F(SmartCards, HexAndBinaryBothWays) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  const Bytes echo = {0x80, 0xEE, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C};
  const Bytes echo_answer = {0x80, 0xEE, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x90, 0x00};
  struct Case {
    char in, out;
    Bytes apdu, response;
  } cases[] = {
      {ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX, bytes("80ee0000 03 0A0B0C"), bytes("80EE0000030A0B0C9000")},
      {ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_BINARY, bytes("80EE0000030A0B0C"), echo_answer},
      {ZYB_SCARD_FORMAT_BINARY, ZYB_SCARD_FORMAT_HEX, echo, bytes("80EE0000030A0B0C9000")},
      {ZYB_SCARD_FORMAT_BINARY, ZYB_SCARD_FORMAT_BINARY, echo, echo_answer},
      {7, 7, echo, echo_answer},
      {ZYB_SCARD_FORMAT_HEX, 0, bytes("80EE0000-A-\n\r\nFF"), {0x80, 0xEE, 0x00, 0x00, 0x41, 0x0A, 0x90, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(text(c.apdu) + " in " + std::to_string(c.in) + " out " + std::to_string(c.out));
    card_->clear_events();
    Answer a = transmit(c.apdu, c.in, c.out);
    ASSERT_EQ(ZYB_OK, a.rc);
    EXPECT_EQ(c.response, a.data());
    Bytes sent(c.response.begin(), c.response.end() - 2);
    if (c.out == ZYB_SCARD_FORMAT_HEX) sent = bytes(text(c.response).substr(0, c.response.size() - 4));
    EXPECT_EQ(std::vector<std::string>{c.out == ZYB_SCARD_FORMAT_HEX ? text(sent) : to_hex(sent, HexCase::kUpper)},
              commands());
  }
}

// Answers up to 1024 bytes fit the buffer as bytes; as text only up to 512 bytes (1024
// characters, no terminator). An answer that does not fit leaves the buffer and length untouched.
TEST_F(SmartCards, LongAnswers) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  struct Case {
    size_t n;
    char out;
    int rc;
  } cases[] = {
      {512, ZYB_SCARD_FORMAT_HEX, ZYB_OK},         {513, ZYB_SCARD_FORMAT_HEX, ZYB_ERR_SCARD},
      {1024, ZYB_SCARD_FORMAT_HEX, ZYB_ERR_SCARD}, {513, ZYB_SCARD_FORMAT_BINARY, ZYB_OK},
      {1024, ZYB_SCARD_FORMAT_BINARY, ZYB_OK},     {1025, ZYB_SCARD_FORMAT_BINARY, ZYB_ERR_SCARD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " bytes, form " + std::to_string(c.out));
    const Bytes command = {0x80, 0xCA, static_cast<unsigned char>(c.n >> 8), static_cast<unsigned char>(c.n & 0xFF)};
    Answer a = transmit(command, ZYB_SCARD_FORMAT_BINARY, c.out);
    ASSERT_EQ(c.rc, a.rc);
    if (c.rc != ZYB_OK) {
      EXPECT_EQ(Bytes(ZYB_SCARD_RESP_SIZE, 0xEE), a.buffer);
      EXPECT_EQ(0xDEADBEEFu, a.len);
    } else if (c.out == ZYB_SCARD_FORMAT_HEX) {
      EXPECT_EQ(to_hex(long_answer(c.n), HexCase::kUpper), text(a.data()));
    } else {
      EXPECT_EQ(long_answer(c.n), a.data());
    }
  }
  EXPECT_THAT(log_text(), HasSubstr("ERROR response of 513 bytes does not fit in hexadecimal form"));
  EXPECT_THAT(log_text(), HasSubstr("ERROR SCardTransmit failed [0x80100008]")) << "1025 bytes: buffer too small";
}

// An answer without its two status bytes (the card gone while the reader waited, passed on as a
// success) is no answer: ZYB_ERR_SCARD, its length in the log, the buffer untouched. Two bytes are
// an answer. (The card answers with one byte: vpcd waits for ever on an answer of none.)
TEST_F(SmartCards, AnswerWithoutStatusBytesIsRefused) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  for (char out : {ZYB_SCARD_FORMAT_BINARY, ZYB_SCARD_FORMAT_HEX}) {
    SCOPED_TRACE(std::to_string(out));
    const Answer a = transmit({0x80, 0xCB, 0x00, 0x01}, ZYB_SCARD_FORMAT_BINARY, out);
    EXPECT_EQ(ZYB_ERR_SCARD, a.rc);
    EXPECT_EQ(Bytes(ZYB_SCARD_RESP_SIZE, 0xEE), a.buffer);
    EXPECT_EQ(0xDEADBEEFu, a.len);
  }
  EXPECT_THAT(log_text(), HasSubstr("ERROR SCardTransmit answered 1 bytes, without the status bytes"));
  const Answer two = transmit({0x80, 0xCB, 0x00, 0x02}, ZYB_SCARD_FORMAT_BINARY, ZYB_SCARD_FORMAT_BINARY);
  ASSERT_EQ(ZYB_OK, two.rc);
  EXPECT_EQ((Bytes{0x00, 0x01}), two.data());
}

// A second connect drops the first connection without touching the card and connects again.
TEST_F(SmartCards, SecondConnectReplacesTheFirst) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  ASSERT_EQ(ZYB_OK, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc);
  card_->clear_events();
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(ZYB_OK, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc);
  EXPECT_EQ(std::vector<std::string>{kSelectText}, commands());
  EXPECT_THAT(card_->events(), Not(Contains("reset"))) << "the card is left as it is";
}

// zyb_reset_card resets the card on a connection of its own.
TEST_F(SmartCards, ResetCard) {
  card_->clear_events();
  ASSERT_EQ(ZYB_OK, zyb_reset_card(kCardReader));
  EXPECT_THAT(card_->events(), Contains("reset"));
  EXPECT_THAT(log_text(), HasSubstr("zyb_reset_card result [0]"));
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(ZYB_OK, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc);
}

// A card that another application powered off is powered on again by the next connection.
TEST_F(SmartCards, PoweredOffCardComesBack) {
  SCARDCONTEXT context;
  ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));
  SCARDHANDLE card;
  DWORD protocol = 0;
  ASSERT_EQ(SCARD_S_SUCCESS,
            SCardConnect(context, kCardReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol));
  card_->clear_events();
  ASSERT_EQ(SCARD_S_SUCCESS, SCardDisconnect(card, SCARD_UNPOWER_CARD));
  SCardReleaseContext(context);
  EXPECT_TRUE(card_->wait_for_event("off")) << "the reader sends a power-off without waiting for the card";
  uint32_t active = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &active));
  EXPECT_EQ(ZYB_OK, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc);
  EXPECT_THAT(card_->events(), Contains("on"));
}

// No card in the reader, no such reader, the card taken out: connects and resets fail with
// ZYB_ERR_FAILED, and a failed connect leaves no connection behind.
TEST_F(SmartCards, NoCardOrNoReader) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_scard_connect(kEmptyReader, &protocol));
  EXPECT_EQ(ZYB_ERR_SCARD, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc)
      << "the first connection is gone, the failed one left nothing";
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_scard_connect("No Such Reader 00 00", &protocol));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_reset_card(kEmptyReader));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_reset_card("No Such Reader 00 00"));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("ERROR SCardConnect failed: 0x8010000C"));  // no smart card
  EXPECT_THAT(log, HasSubstr("ERROR SCardConnect failed: 0x80100009"));  // unknown reader

  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  ASSERT_TRUE(card_->unplug());
  EXPECT_EQ(ZYB_ERR_SCARD, transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc);
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_reset_card(kCardReader));
}

TEST_F(SmartCards, BadArguments) {
  uint32_t protocol = 0, len = 0;
  unsigned char resp[ZYB_SCARD_RESP_SIZE];
  const unsigned char apdu[] = "00A40400";
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_connect(nullptr, &protocol));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_connect(kCardReader, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_reset_card(nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_transmit(nullptr, 8, 1, 1, resp, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_transmit(apdu, 0, 1, 1, resp, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_transmit(apdu, -8, 1, 1, resp, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_transmit(apdu, 8, 1, 1, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_scard_transmit(apdu, 8, 1, 1, resp, nullptr));
  EXPECT_THAT(card_->events(), Not(Contains(HasSubstr("apdu"))));
}

// Hexadecimal text that gives no byte is refused before anything goes to the reader (an empty
// command may never be answered). The calls run in a child process that a timer ends, so that a
// call that never returns fails the test instead of stopping the suite.
TEST_F(SmartCards, HexTextWithoutBytesIsRefused) {
  const std::string texts[] = {"zz", " ", "\r\n00A4", "0", "G0", "  -"};
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    alarm(20);
    uint32_t protocol = 0;
    int wrong = zyb_scard_connect(kCardReader, &protocol) == ZYB_OK ? 0 : 100;
    for (const std::string &t : texts) {
      if (transmit(bytes(t), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc != ZYB_ERR_PARAM) ++wrong;
    }
    if (transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX).rc != ZYB_OK) wrong += 50;
    zyb_scard_disconnect();
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "calls with an unexpected result";
  EXPECT_EQ(std::vector<std::string>{kSelectText}, commands()) << "only the real command reached the card";
  EXPECT_EQ(6u, count_of(log_text(), "ERROR APDU has no bytes"));
}

// A card that offers T=0 only: the connection takes T=0 and its protocol control block.
class SmartCardsT0 : public SmartCards {
 protected:
  std::string atr() const override { return "3B00"; }
};

TEST_F(SmartCardsT0, TransmitsWithT0) {
  uint32_t protocol = 0;
  ASSERT_EQ(ZYB_OK, zyb_scard_connect(kCardReader, &protocol));
  EXPECT_EQ(1u, protocol);
  Answer a = transmit(bytes(kSelectText), ZYB_SCARD_FORMAT_HEX, ZYB_SCARD_FORMAT_HEX);
  ASSERT_EQ(ZYB_OK, a.rc);
  EXPECT_EQ("9000", text(a.data()));
}

// A token whose slot description names the reader: initialising the token resets its card first.
TEST_F(SmartCards, TokenInitialisationResetsTheCardOfItsReader) {
  softgost::use_store(work_ + "/store");
  ASSERT_TRUE(softgost::init_token(0, "card token", "so-PIN-one", "user-PIN-one"));
  ASSERT_TRUE(softgost::set_slot_description(0, kCardReader));
  card_->clear_events();
  ASSERT_EQ(ZYB_OK, zyb_p11_init(u"soft/0", u"card token 2", u"user-PIN-two", u"so-PIN-one"));
  EXPECT_THAT(card_->events(), Contains("reset"));
  EXPECT_THAT(log_text(), HasSubstr("reader_name: Zyb Virtual PCD 00 00\n"));
  EXPECT_THAT(log_text(), HasSubstr("zyb_p11_init result [0]"));
}

}  // namespace
