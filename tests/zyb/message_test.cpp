// Hexadecimal APDU text, display-device messages (byte for byte) and random identifiers; none of
// them needs a card or a token.
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <set>
#include <vector>

#include "test_util.h"
#include "zyb_message.h"
#include "zyb_scard.h"

// posix_spawn below hands this environment to the spawned tool, so it sees the same TEST_WORK_DIR
// and library settings as the test.
extern char **environ;

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;

// The characters of s as unsigned bytes with no terminator, for spelling ASCII text inside
// expected messages.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- hexadecimal APDU text --------------------------------------------------------------------

// The text is parsed in a buffer of exactly `len` bytes followed by a guard byte that a parser
// reading past the end would turn into an APDU byte.
Bytes parse(const std::string &text, int len) {
  Bytes buf(text.begin(), text.end());
  // Pads with zero bytes or cuts the text to len, so parse("00A40401", 4) hands the parser only
  // "00A4".
  buf.resize(static_cast<size_t>(len));
  buf.push_back('7');
  // The parsed bytes are expected at the start of buf itself, since the result is taken from
  // buf.begin() up to the returned count.
  int n = parse_hex_apdu(buf.data(), len);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, len);
  // The guard also catches a parser that writes past len, not only one that reads there.
  EXPECT_EQ('7', buf[static_cast<size_t>(len)]);
  return Bytes(buf.begin(), buf.begin() + n);
}
// Parses the whole string; embedded NULs count toward the length, which the NUL cases in the table
// rely on.
Bytes parse(const std::string &text) { return parse(text, static_cast<int>(text.size())); }

// Pairs of hex digits make a byte and single spaces are skipped. A dash takes the next character's
// code as a byte, so "-A-B" gives 0x41 0x42 and "0-A" drops the pending '0'. A line end, tab, NUL,
// high-bit or other non-hex character ends the parse.
TEST(ApduText, ParsesLikeTheCardTools) {
  struct Case {
    const char *what;
    std::string text;
    Bytes expected;
  } cases[] = {
      {"SELECT of 26 characters",
       "00A4040008A000000003000000",
       {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"blanks and lower case", "00 a4 04 00", {0x00, 0xA4, 0x04, 0x00}},
      {"line end stops", "00A4\r\n0102", {0x00, 0xA4}},
      {"unpaired last digit", "00A40", {0x00, 0xA4}},
      {"other character stops", "00G1", {0x00}},
      {"tab is no blank", "0A\t0B", {0x0A}},
      {"dashes take the next character", "-A-B", {0x41, 0x42}},
      {"dash drops a half byte", "0-A", {0x41}},
      {"dash takes anything", std::string("-\n-\0", 4), {0x0A, 0x00}},
      {"dash at the end gives nothing", "00-", {0x00}},
      {"NUL inside stops",
       std::string("00\0"
                   "11",
                   5),
       {0x00}},
      {"high bit inside stops",
       "00\x80"
       "11",
       {0x00}},
      {"high bit first",
       "\xC1"
       "0011",
       {}},
      {"NUL first",
       std::string("\0"
                   "0011",
                   5),
       {}},
      {"nothing to parse", "zz", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.expected, parse(c.text)) << c.what;
  EXPECT_EQ((Bytes{0x00, 0xA4}), parse("00A40401", 4)) << "only apdu_len characters";
  EXPECT_EQ(Bytes{}, parse("0", 0));
  // A null buffer and a negative length both give 0 bytes. "ab" would parse to one byte, so the 0
  // shows the length was refused.
  EXPECT_EQ(0, parse_hex_apdu(nullptr, 4));
  unsigned char text[] = "ab";
  EXPECT_EQ(0, parse_hex_apdu(text, -1));
}

TEST(ApduText, ResponseInUpperCaseHex) {
  const unsigned char answer[] = {0x90, 0x00, 0x6a, 0x0F};
  char out[8];
  // Two characters per byte with no terminator; the check reads exactly those 8.
  hex_encode_upper(answer, sizeof(answer), out);
  EXPECT_EQ("90006A0F", std::string(out, 8));
}

// ---- display-device messages ------------------------------------------------------------------

class Messages : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    // Every test needs a created library. An ASSERT here skips the test body when creation fails.
    ASSERT_EQ(ZYB_OK, create_with(zybtest::kTwoRecords));
  }
  // zyb_safetouch_free_message of the lines (nullptr entries stay NULL).
  Bytes free_message(const std::vector<const char16_t *> &lines, const Bytes &data, int expected = ZYB_OK) {
    // Each char16_t pointer goes in as a zyb_wchar_t pointer. The count is cast to uint8_t below,
    // so more than 255 lines would wrap.
    std::vector<const zyb_wchar_t *> entries(lines.begin(), lines.end());
    unsigned char *msg = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(expected, zyb_safetouch_free_message(entries.data(), static_cast<uint8_t>(entries.size()), data.data(),
                                                   static_cast<uint32_t>(data.size()), &msg, &len));
    // On failure msg stays null and the helper returns an empty vector, so callers compare against
    // {} for refusals.
    Bytes out = msg ? Bytes(msg, msg + len) : Bytes();
    zyb_free(reinterpret_cast<void **>(&msg));
    return out;
  }
  // Unlike free_message, this helper always expects ZYB_OK.
  Bytes autosign_message(const unsigned char *data, uint32_t len) {
    unsigned char *msg = nullptr;
    uint32_t out_len = 0;
    EXPECT_EQ(ZYB_OK, zyb_safetouch_autosign_message(data, len, &msg, &out_len));
    Bytes out(msg, msg + out_len);
    zyb_free(reinterpret_cast<void **>(&msg));
    return out;
  }
};

// Every free-text message starts with these 9 bytes. Each block after them is a tag byte, a
// big-endian two-byte length and the bytes. Line n takes tag 0xF0|n and the data takes 0xFF.
const Bytes kFreeHeader = {0x01, 0x00, 0x02, 0x35, 0x35, 0x02, 0x00, 0x01, 0xFF};
const Bytes kAutosignHeader = {0x01, 0x00, 0x02, 0x35, 0x35, 0x02, 0x00, 0x01,
                               0x10, 0x11, 0x00, 0x04, 0x41, 0x55, 0x54, 0x4F};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Messages, FreeTextBlocks) {
  // 9 header + (3 + 5) line block + (3 + 3) data block = 23.
  EXPECT_EQ(cat({kFreeHeader, {0xF1, 0x00, 0x05}, bytes("Hello"), {0xFF, 0x00, 0x03, 0x01, 0x02, 0x03}}),
            free_message({u"Hello"}, {0x01, 0x02, 0x03}))
      << "one line of 5 characters and 3 data bytes: 23 bytes";
  // The third line keeps tag F3 although the second wrote nothing, so a tag follows the line's
  // position, not the count of blocks written.
  EXPECT_EQ(cat({kFreeHeader, {0xF1, 0x00, 0x01, 'a', 0xF3, 0x00, 0x01, 'c', 0xFF, 0x00, 0x00}}),
            free_message({u"a", u"", u"c", nullptr}, {}))
      << "empty and absent lines leave their tags unused; empty data still makes a block";
  // Each Cyrillic letter becomes one byte, so six letters give length 6.
  EXPECT_EQ(cat({kFreeHeader, {0xF1, 0x00, 0x06, 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0xFF, 0x00, 0x00}}),
            free_message({u"Привет"}, {}))
      << "Cyrillic lines in code page 1251";
}

TEST_F(Messages, FourteenLinesAtMost) {
  std::vector<std::u16string> texts;
  // Lines "LA" to "LT", two characters each.
  for (int i = 1; i <= 20; ++i) texts.push_back(u"L" + std::u16string(1, static_cast<char16_t>('A' + i - 1)));
  std::vector<const char16_t *> lines;
  for (const auto &t : texts) lines.push_back(t.c_str());
  Bytes expected = kFreeHeader;
  for (int n = 1; n <= 14; ++n) {
    expected.insert(expected.end(), {static_cast<unsigned char>(0xF0 | n), 0x00, 0x02, 'L'});
    expected.push_back(static_cast<unsigned char>('A' + n - 1));
  }
  expected.insert(expected.end(), {0xFF, 0x00, 0x00});
  EXPECT_EQ(expected, free_message(lines, {})) << "count 20: lines 1 to 14, tags F1 to FE";
  // The last line block's tag sits 8 bytes before the end: 3 bytes of the empty data block plus
  // tag, two length bytes, 'L' and the letter.
  EXPECT_EQ(0xFE, expected[expected.size() - 3 - 5]);
}

TEST_F(Messages, AutosignBlocks) {
  // Null data with length 0 is accepted and gives the header alone.
  EXPECT_EQ(kAutosignHeader, autosign_message(nullptr, 0));
  const unsigned char data[] = {0xAB, 0xCD};
  EXPECT_EQ(kAutosignHeader, autosign_message(data, 0)) << "no data block for empty data";
  EXPECT_EQ(cat({kAutosignHeader, {0xFF, 0x00, 0x02, 0xAB, 0xCD}}), autosign_message(data, 2));
}

TEST_F(Messages, LongValuesAreCutTo65535Bytes) {
  for (size_t len : {size_t(65535), size_t(65536), size_t(70000)}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    // The varying pattern makes the comparison show that the first 65535 bytes are the ones kept.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7);
    const Bytes kept(data.begin(), data.begin() + 65535);
    EXPECT_EQ(cat({kFreeHeader, {0xFF, 0xFF, 0xFF}, kept}), free_message({u""}, data));
    EXPECT_EQ(cat({kAutosignHeader, {0xFF, 0xFF, 0xFF}, kept}),
              autosign_message(data.data(), static_cast<uint32_t>(data.size())));
    std::u16string line(len, u'x');
    Bytes msg = free_message({line.c_str()}, {});
    // The line is cut the same way: header, 3 + 65535 for the line, 3 for the empty data block.
    ASSERT_EQ(kFreeHeader.size() + 3 + 65535 + 3, msg.size());
    EXPECT_EQ((Bytes{0xF1, 0xFF, 0xFF, 'x'}), Bytes(msg.begin() + 9, msg.begin() + 13));
  }
}

TEST_F(Messages, BadArguments) {
  const zyb_wchar_t *line = u"x";
  unsigned char *msg = nullptr;
  uint32_t len = 0;
  const unsigned char data[] = {1};
  // A count of 0 is refused even though a line is given.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_free_message(&line, 0, data, 1, &msg, &len));
  EXPECT_THAT(log_text(), HasSubstr("ERROR bad params\n"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_free_message(nullptr, 1, data, 1, &msg, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_free_message(&line, 1, nullptr, 1, &msg, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_free_message(&line, 1, data, 1, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_free_message(&line, 1, data, 1, &msg, nullptr));
  // Null data is accepted only with length 0, as in AutosignBlocks.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_autosign_message(nullptr, 5, &msg, &len)) << "a length without data";
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_autosign_message(data, 1, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_safetouch_autosign_message(data, 1, &msg, nullptr));
  // None of the refused calls set msg.
  EXPECT_EQ(nullptr, msg);
  EXPECT_THAT(log_text(), HasSubstr("zyb_safetouch_autosign_message result [5]"));
}

// The builders work on a caller's buffer and refuse one that is too small without writing.
TEST(MessageBuilders, CallerBuffers) {
  const char *lines[] = {"abc", nullptr, ""};
  const unsigned char data[] = {9, 8};
  const size_t size = free_message_size(lines, 3, 2);
  // 9 header + 6 for "abc" (3 + 3) + 5 for the data (3 + 2). The null and empty lines add nothing.
  EXPECT_EQ(9u + 6 + 5, size);
  // One spare byte filled with 0xEE shows any write beyond the given size.
  Bytes out(size + 1, 0xEE);
  EXPECT_EQ(0u, build_free_message(lines, 3, data, 2, out.data(), size - 1));
  EXPECT_EQ(Bytes(size + 1, 0xEE), out);
  EXPECT_EQ(size, build_free_message(lines, 3, data, 2, out.data(), size));
  EXPECT_EQ(0xEE, out[size]);
  // Null data with a nonzero length gives 0, as the public call refuses it.
  EXPECT_EQ(0u, build_free_message(lines, 3, nullptr, 2, out.data(), out.size()));
  // Null data counts as no data, so length 10 adds no block: header only.
  EXPECT_EQ(16u, autosign_message_size(nullptr, 10));
  EXPECT_EQ(0u, build_autosign_message(data, 2, out.data(), 20));
  // 16 header + 3 + 2 data bytes = 21; the 20-byte buffer above was refused.
  EXPECT_EQ(21u, build_autosign_message(data, 2, out.data(), 21));
}

// ---- identifiers ----------------------------------------------------------------------------

class Identifiers : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    ASSERT_EQ(ZYB_OK, create_with(zybtest::kTwoRecords));
  }
  std::u16string guid(const char16_t *prefix) {
    zyb_wchar_t *out = nullptr;
    EXPECT_EQ(ZYB_OK, zyb_get_guid(prefix, &out));
    // An empty result stands for a call that gave nothing, so the format checks fail instead of
    // crashing.
    std::u16string s = out ? std::u16string(out) : u"";
    zyb_free(reinterpret_cast<void **>(&out));
    return s;
  }
};

// 36 characters of digits and upper-case letters in groups of 8, 4, 4, 4 and 12.
const std::regex kGuidPattern("[0-9A-Z]{8}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{12}");

// Narrows each unit to one char; only meaningful for the ASCII identifiers.
std::string ascii(const std::u16string &s) { return std::string(s.begin(), s.end()); }

TEST_F(Identifiers, FormatAndAlphabet) {
  const std::string plain = ascii(guid(u""));
  EXPECT_TRUE(std::regex_match(plain, kGuidPattern)) << plain;
  const std::u16string with_prefix = guid(u"Ключ-");
  // The prefix is kept as given, followed by the 36-character identifier.
  ASSERT_EQ(5u + 36, with_prefix.size());
  EXPECT_EQ(u"Ключ-", with_prefix.substr(0, 5));
  EXPECT_TRUE(std::regex_match(ascii(with_prefix.substr(5)), kGuidPattern));
  // The log writes the prefix in code page 1251.
  EXPECT_THAT(log_text(), HasSubstr("zyb_get_guid guid [" + zybtest::utf8_to_cp1251("Ключ-")));
  zyb_wchar_t *out = nullptr;
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_guid(nullptr, &out));
  // An empty prefix works (above), but a null output pointer is refused.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_guid(u"", nullptr));
}

// Ten thousand identifiers: none repeats, and every character of the alphabet turns up at every
// position about equally often (a modulo bias of the byte draw would show in the counts).
TEST_F(Identifiers, NoRepeatsAndEvenCharacters) {
  // Keeps 10000 calls from filling the log.
  zyb_log_level = ZYB_LOG_ERROR;
  std::set<std::string> seen;
  std::vector<int> counts(36, 0);
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 10000; ++i) {
    std::string g = ascii(guid(u""));
    // ASSERT stops at the first repeat, so the counts are never checked on a failed run.
    ASSERT_TRUE(seen.insert(g).second) << "repeated " << g;
    for (char c : g)
      if (c != '-') ++counts[alphabet.find(c)];
  }
  // 320000 characters: 8889 expected per character; the bias of r mod 36 over bytes would give
  // about 9375 to the first four characters.
  for (int n = 0; n < 36; ++n) EXPECT_NEAR(8889, counts[n], 500) << alphabet[n];
}

// Two processes started at the same moment make different identifiers (a generator seeded with
// the time would give both the same ones).
TEST(IdentifierProcesses, StartedTogetherDiffer) {
  const std::string tool = ZYB_GUID_TOOL;
  const char *base = getenv("TEST_WORK_DIR");
  // A folder named by this process's id, so parallel test runs do not share output files.
  const std::string dir = std::string(base ? base : "/tmp") + "/guid-processes-" + std::to_string(getpid());
  ASSERT_EQ(0, platform::make_dir(dir.c_str()));
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    const std::string out = dir + "/out" + std::to_string(i);
    char *argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>(dir.c_str()), const_cast<char *>(out.c_str()),
                    nullptr};
    pid_t pid = 0;
    // Both children are spawned before either is waited for, so they run at the same time.
    ASSERT_EQ(0, posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ));
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Each child must exit normally with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string a = zybtest::read_file(dir + "/out0"), b = zybtest::read_file(dir + "/out1");
  // Each file holds 5 identifiers of 36 characters plus one separator each: 5 × 37 bytes.
  ASSERT_EQ(5u * 37, a.size());
  ASSERT_EQ(5u * 37, b.size());
  std::set<std::string> all;
  for (size_t at = 0; at < a.size(); at += 37) {
    all.insert(a.substr(at, 36));
    all.insert(b.substr(at, 36));
  }
  // Ten distinct values means no identifier repeats within a process or across the two.
  EXPECT_EQ(10u, all.size()) << a << b;
}

}  // namespace
