// Record layout, level filtering and argument checks, seen on standard output of screen handles
// (screen records carry no time stamp, so their text is exact).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "log_test_util.h"

using logtest::capture_stdout;

namespace {

// A screen handle at the information level, released at the end of each test.
class ScrivetScreen : public testing::Test {
 protected:
  // A screen handle takes no directory, so nullptr is passed; if the assertion fails the test body
  // is skipped, and TearDown still calls ELOG_finilize, which accepts nullptr (shown at the end of
  // FilterRecordsByType).
  void SetUp() override {
    log_ = ELOG_initialize("eng", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
    ASSERT_NE(nullptr, log_);
  }
  void TearDown() override { EXPECT_EQ(0, ELOG_finilize(log_)); }

  // Writes one line record with `msg` as its whole message and returns what was printed.
  std::string line(int type, const char *src, const std::string &msg, int *rc = nullptr) {
    int result = 0;
    // The message goes through "%s", so any '%' in it is printed as text rather than read as a
    // directive.
    std::string out = capture_stdout([&] { result = ELOG_write(log_, src, "f", 42, type, "%s", msg.c_str()); });
    if (rc != nullptr) *rc = result;
    return out;
  }
  std::string hex(int type, const std::vector<unsigned char> &data, const char *title, int *rc = nullptr) {
    int result = 0;
    std::string out = capture_stdout([&] {
      // Source path and line are fixed, so every error dump here ends with ":file.c:5".
      result = ELOG_hex_write(log_, "/src/file.c", "f", 5, type, data.data(), static_cast<uint32_t>(data.size()), "%s",
                              title);
    });
    if (rc != nullptr) *rc = result;
    return out;
  }

  ELOG_CTX *log_ = nullptr;
};

// Information records are "name:func:message\n"; error records add ":ERROR:" after the function
// and end with ":basename:line".
TEST_F(ScrivetScreen, LineRecordLayouts) {
  const struct {
    int type;
    const char *src;
    const char *msg;
    const char *expected;
  } cases[] = {
      {ELOG_TYPE_INFO, "/x/y/file.c", "hello 5", "eng:f:hello 5\n"},
      {ELOG_TYPE_ERROR, "/x/y/file.c", "hello 5", "eng:f:ERROR:hello 5:file.c:42\n"},
      // An empty error message still carries the marker and the suffix.
      {ELOG_TYPE_ERROR, "/x/y/file.c", "", "eng:f:ERROR::file.c:42\n"},
      // A message's own line feed is kept; the suffix lands on a line of its own.
      {ELOG_TYPE_ERROR, "/x/y/file.c", "text\n", "eng:f:ERROR:text\n:file.c:42\n"},
      {ELOG_TYPE_INFO, "/x/y/file.c", "text\n", "eng:f:text\n\n"},
      // A path without a separator is its own base name; one ending in "/" has an empty one.
      {ELOG_TYPE_ERROR, "file.c", "m", "eng:f:ERROR:m:file.c:42\n"},
      {ELOG_TYPE_ERROR, "src/", "m", "eng:f:ERROR:m::42\n"},
  };
  for (const auto &c : cases) {
    // line() always overwrites rc with the write's result, so the check below sees the real return
    // code.
    int rc = -9;
    EXPECT_EQ(c.expected, line(c.type, c.src, c.msg, &rc)) << c.msg;
    EXPECT_EQ(0, rc);
  }
}

// The arguments are formatted printf-style: -3 stays signed and 0xab under "%02X" prints as "AB".
TEST_F(ScrivetScreen, FormatArgumentsAreApplied) {
  std::string out =
      capture_stdout([&] { ELOG_write(log_, "a.c", "fn", 7, ELOG_TYPE_INFO, "%s=%d [%02X]", "rv", -3, 0xab); });
  EXPECT_EQ("eng:fn:rv=-3 [AB]\n", out);
}

TEST_F(ScrivetScreen, LongMessagesAreCutToTheRoomLeft) {
  // Header "eng:f:" (6) and suffix ":file.c:42" (10) leave 1005 characters for an information
  // message, the suffix counting although it is not written.
  const std::string src = "/x/file.c";
  const size_t info_room = 1021 - 6 - 10;
  // Exactly 1005 characters fit unchanged: 6 + 1005 + "\n" gives 1012 printed characters, the 10
  // reserved for the suffix unused.
  EXPECT_EQ("eng:f:" + std::string(info_room, 'm') + "\n",
            line(ELOG_TYPE_INFO, src.c_str(), std::string(info_room, 'm')));
  // One character too many is cut to 1004 plus "~", so the record keeps its length of 1012.
  EXPECT_EQ("eng:f:" + std::string(info_room - 1, 'm') + "~\n",
            line(ELOG_TYPE_INFO, src.c_str(), std::string(info_room + 1, 'm')));

  // "eng:f:ERROR:" (12): 999 characters; the record then takes 1022 characters.
  const size_t error_room = 1021 - 12 - 10;
  // 5000 characters overflow by far; the cut is the same as for any message longer than 999.
  std::string cut = line(ELOG_TYPE_ERROR, src.c_str(), std::string(5000, 'e'));
  EXPECT_EQ("eng:f:ERROR:" + std::string(error_room - 1, 'e') + "~:file.c:42\n", cut);
  EXPECT_EQ(1022u, cut.size());
}

TEST_F(ScrivetScreen, HugeHeaderStillEndsWithin1023Characters) {
  const std::string func(1500, 'F');
  for (int type : {ELOG_TYPE_INFO, ELOG_TYPE_ERROR}) {
    // The 1500-character function name alone overflows the record, for both types.
    std::string out = capture_stdout([&] { EXPECT_EQ(0, ELOG_write(log_, "a.c", func.c_str(), 1, type, "msg")); });
    ASSERT_EQ(1023u, out.size());
    // 4 + 1017 + "~\n" = 1023: the header is cut, and neither the ERROR marker, the message nor
    // the suffix appears.
    EXPECT_EQ("eng:" + func.substr(0, 1017) + "~\n", out);
  }
  // A header that fits but leaves no room for the message and the suffix.
  const std::string func2(1010, 'G');
  std::string out =
      capture_stdout([&] { EXPECT_EQ(0, ELOG_write(log_, "a.c", func2.c_str(), 1, ELOG_TYPE_ERROR, "msg")); });
  EXPECT_LE(out.size(), 1023u);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ('\n', out.back());
  // Position 0 means the whole header, up to and including ":ERROR:", begins the output uncut.
  EXPECT_EQ(0u, out.find("eng:" + func2 + ":ERROR:"));
}

TEST_F(ScrivetScreen, SourcePathLimit) {
  // A 260-character source path is the longest accepted.
  const std::string ok_path = "/" + std::string(259, 'p');
  const std::string long_path = "/" + std::string(260, 'p');
  int rc = -9;
  EXPECT_FALSE(line(ELOG_TYPE_INFO, ok_path.c_str(), "m", &rc).empty());
  EXPECT_EQ(0, rc);
  // One more character is refused with ELOG_ERR_FORMAT and nothing is printed.
  EXPECT_EQ("", line(ELOG_TYPE_INFO, long_path.c_str(), "m", &rc));
  EXPECT_EQ(ELOG_ERR_FORMAT, rc);
  const unsigned char b = 1;
  // Hex dumps apply the same path limit.
  std::string out = capture_stdout(
      [&] { EXPECT_EQ(ELOG_ERR_FORMAT, ELOG_hex_write(log_, long_path.c_str(), "f", 1, ELOG_TYPE_INFO, &b, 1, "t")); });
  EXPECT_EQ("", out);
}

TEST_F(ScrivetScreen, HexRecordLayouts) {
  std::vector<unsigned char> sixteen, seventeen;
  // Bytes 0, 17, 34, … 255 give one row of sixteen distinct two-digit upper-case values.
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<unsigned char>(i * 17));
  seventeen = sixteen;
  seventeen.push_back(0x7f);
  const std::string row = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n";

  EXPECT_EQ("eng:f:\n>>>key id\n" + row + "<<<key id\n", hex(ELOG_TYPE_INFO, sixteen, "key id"));
  // A 17th byte starts a new row; a short last row holds only its own bytes.
  EXPECT_EQ("eng:f:\n>>>T\n" + row + "7F\n<<<T\n", hex(ELOG_TYPE_INFO, seventeen, "T"));
  EXPECT_EQ("eng:f:\n>>>T\n01 02 03\n<<<T\n", hex(ELOG_TYPE_INFO, {1, 2, 3}, "T"));
  // Error dumps have no marker; their closing part ends with the base name and line.
  EXPECT_EQ("eng:f:\n>>>T\n" + row + "<<<T\n:file.c:5\n", hex(ELOG_TYPE_ERROR, sixteen, "T"));
}

TEST_F(ScrivetScreen, LargeHexDumpKeepsItsClosingPart) {
  std::vector<unsigned char> data(400);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  const std::string all_hex = logtest::hex_lines_of(data);
  for (int type : {ELOG_TYPE_INFO, ELOG_TYPE_ERROR}) {
    const std::string closing = type == ELOG_TYPE_INFO ? std::string("<<<dump\n") : std::string("<<<dump\n:file.c:5\n");
    // 400 bytes give 25 rows, far over the 1023-character limit.
    std::string out = hex(type, data, "dump");
    ASSERT_EQ(1023u, out.size());
    const std::string head = "eng:f:\n>>>dump\n" + all_hex;
    // The closing part is kept whole, so the body gives way: keep is 1013 for information dumps
    // (closing 8) and 1003 for error dumps (closing 18); body, "~\n" and closing then total 1023.
    const size_t keep = 1021 - closing.size();
    EXPECT_EQ(head.substr(0, keep) + "~\n" + closing, out);
  }
}

TEST_F(ScrivetScreen, LongHexTitleIsCut) {
  const std::string title(1100, 't');
  // The title alone overflows, so the opening line is cut to 1021 characters, followed by "~\n",
  // and no closing part follows.
  std::string out = hex(ELOG_TYPE_INFO, {1}, title.c_str());
  ASSERT_EQ(1023u, out.size());
  EXPECT_EQ(("eng:f:\n>>>" + title).substr(0, 1021) + "~\n", out);
}

TEST_F(ScrivetScreen, BadArgumentsAreRefused) {
  const unsigned char b = 0;
  std::string out = capture_stdout([&] {
    // Each case carries exactly one bad argument: null handle, source, function or format, a
    // negative line, or type 0 or 3.
    const struct {
      ELOG_CTX *ctx;
      const char *src;
      const char *func;
      int line;
      int type;
      const char *fmt;
    } cases[] = {
        {nullptr, "a.c", "f", 1, ELOG_TYPE_INFO, "x"},
        {log_, nullptr, "f", 1, ELOG_TYPE_INFO, "x"},
        {log_, "a.c", nullptr, 1, ELOG_TYPE_INFO, "x"},
        {log_, "a.c", "f", -1, ELOG_TYPE_INFO, "x"},
        {log_, "a.c", "f", 1, 0, "x"},
        {log_, "a.c", "f", 1, 3, "x"},
        {log_, "a.c", "f", 1, ELOG_TYPE_INFO, nullptr},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(ELOG_ERR_ARGS, ELOG_write(c.ctx, c.src, c.func, c.line, c.type, c.fmt, 1));
      EXPECT_EQ(ELOG_ERR_ARGS, ELOG_hex_write(c.ctx, c.src, c.func, c.line, c.type, &b, 1, c.fmt, 1));
    }
    // A hex dump also needs data: a null pointer or a zero length is refused.
    EXPECT_EQ(ELOG_ERR_ARGS, ELOG_hex_write(log_, "a.c", "f", 1, ELOG_TYPE_INFO, nullptr, 1, "t"));
    EXPECT_EQ(ELOG_ERR_ARGS, ELOG_hex_write(log_, "a.c", "f", 1, ELOG_TYPE_INFO, &b, 0, "t"));
  });
  // No refused call prints anything.
  EXPECT_EQ("", out);
}

TEST(ScrivetLevels, FilterRecordsByType) {
  // At ELOG_LEVEL_NONE the handle prints nothing, yet every write still returns 0.
  ELOG_CTX *log = ELOG_initialize("eng", ELOG_LEVEL_NONE, ELOG_LOGOUT_SCREEN, nullptr);
  ASSERT_NE(nullptr, log);
  const unsigned char b = 0xAB;
  auto write_both = [&] {
    EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "info"));
    EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 2, ELOG_TYPE_ERROR, "error"));
    EXPECT_EQ(0, ELOG_hex_write(log, "a.c", "f", 3, ELOG_TYPE_INFO, &b, 1, "hi"));
    EXPECT_EQ(0, ELOG_hex_write(log, "a.c", "f", 4, ELOG_TYPE_ERROR, &b, 1, "he"));
  };
  const std::string info = "eng:f:info\n";
  const std::string error = "eng:f:ERROR:error:a.c:2\n";
  const std::string hex_info = "eng:f:\n>>>hi\nAB\n<<<hi\n";
  const std::string hex_error = "eng:f:\n>>>he\nAB\n<<<he\n:a.c:4\n";

  EXPECT_EQ("", capture_stdout(write_both));
  EXPECT_EQ(0, ELOG_set_log_level(log, ELOG_LEVEL_INFO));
  // The information level lets all four records through; the error level below keeps only the
  // error line and the error dump.
  EXPECT_EQ(info + error + hex_info + hex_error, capture_stdout(write_both));
  EXPECT_EQ(0, ELOG_set_log_level(log, ELOG_LEVEL_ERROR));
  EXPECT_EQ(error + hex_error, capture_stdout(write_both));

  // An unknown level is refused with a printed line and leaves the level as it was.
  for (int bad : {2, 4, -1, 7}) {
    int rc = 0;
    // Each unknown level returns -2 and prints one line naming ELOG_set_log_level, its line number
    // and the reason.
    std::string out = capture_stdout([&] { rc = ELOG_set_log_level(log, bad); });
    EXPECT_EQ(-2, rc);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(.+:ELOG_set_log_level:\d+:Unknown log level\n)"))) << out;
  }
  // The refusals left the error level in place.
  EXPECT_EQ(error + hex_error, capture_stdout(write_both));

  ELOG_set_info_level(log);
  EXPECT_EQ(info + error + hex_info + hex_error, capture_stdout(write_both));
  ELOG_set_error_level(log);
  EXPECT_EQ(error + hex_error, capture_stdout(write_both));
  ELOG_set_none_level(log);
  EXPECT_EQ("", capture_stdout(write_both));

  // A null handle makes ELOG_set_log_level return -1; the three void setters and ELOG_finilize
  // accept it without harm.
  EXPECT_EQ(-1, ELOG_set_log_level(nullptr, ELOG_LEVEL_INFO));
  ELOG_set_info_level(nullptr);
  ELOG_set_error_level(nullptr);
  ELOG_set_none_level(nullptr);
  EXPECT_EQ(0, ELOG_finilize(log));
  EXPECT_EQ(0, ELOG_finilize(nullptr));
}

}  // namespace
