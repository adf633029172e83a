// zyb_create: configuration file, built-in default, refusals, log settings and flags.
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/engine.h>

#include <climits>

#include "test_util.h"

namespace {

using zybtest::ZybFixture;

// One row per built-in record, in the order zyb_create loads them. Both the parsed records and the
// raw default text are checked against this table, so adding or reordering a record means changing
// kDefaults, the literal count 7 in both loops and the length checks together.
struct ExpectedRecord {
  const char *name_utf8;
  const char *alias;
  const char *type;
  const char *path;          // the value the record must carry on this platform
  const char *provider_num;  // NULL for "pkcs11"
  const char *lib_win;       // keys of the "pkcs11" entries in the text
  const char *lib_mac;
};

// Names are written in UTF-8 here and converted to code page 1251 before comparing, because
// records and the default text hold them in that encoding. Comparison is exact, so the double
// space in the LISSI name matters.
const ExpectedRecord kDefaults[] = {
    {"Криптопровайдер VipNet CSP", "VIPNet", "capi", "Infotecs Cryptographic Service Provider", "2", nullptr, nullptr},
    {"JaCarta Криптотокен", "JaCarta", "pkcs11", "libjcPKCS11.so", nullptr, "jcPKCS11.DLL", "jcPKCS11"},
    {"Актив руТокен ЭЦП", "ruTokenECP", "pkcs11", "rtPKCS11ECP.so", nullptr, "rtPKCS11ECP.dll", "librtpkcs11ecp.dylib"},
    {"Криптопровайдер КриптоПро CSP", "CryptoPro", "capi",
     "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", "75", nullptr, nullptr},
    {"Криптопровайдер КриптоПро CSP UEK", "CryptoProUEK", "capi", "CryptoPro GOST R 34.10-2001 UEC CSP", "75", nullptr,
     nullptr},
    {"Криптопровайдер Signal-COM CSP", "SignalCom", "capi", "Signal-COM CPGOST Cryptographic Provider", "75", nullptr,
     nullptr},
    {"Криптопровайдер  LISSI-CSP", "LISSI-CSP", "capi", "LISSI-CSP", "75", nullptr, nullptr},
};

// Compares the global record table with kDefaults entry by entry. A failing ASSERT_EQ on the count
// returns only from this helper, so callers still run their own log checks after a count mismatch.
void expect_default_records() {
  ASSERT_EQ(7, zyb_records_count);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(kDefaults[i].alias);
    const zyb_record &r = zyb_records[i];
    EXPECT_EQ(zybtest::utf8_to_cp1251(kDefaults[i].name_utf8), r.name);
    EXPECT_STREQ(kDefaults[i].alias, r.alias);
    EXPECT_STREQ(kDefaults[i].type, r.type);
    EXPECT_STREQ(kDefaults[i].path, r.path);
    // pkcs11 rows have no provider number, and the record must then hold a null pointer rather
    // than an empty string.
    if (kDefaults[i].provider_num) {
      EXPECT_STREQ(kDefaults[i].provider_num, r.provider_num);
    } else {
      EXPECT_EQ(nullptr, r.provider_num);
    }
  }
}

class ZybConfig : public ZybFixture {};

// Counts non-overlapping occurrences, because each search resumes past the whole previous match.
// For example, in "aaa" the pattern "aa" is found at 0, the next search starts at 2 and fails, so
// the result is 1.
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Both the stored length and strlen are pinned to the same value, which proves the text has no
// embedded NUL and that its length field matches. Any edit to the default text must update both
// numbers. The text is then parsed with libconfig directly, independently of zyb_create.
TEST_F(ZybConfig, DefaultTextIsExactAndCarriesEveryPlatformsLibrary) {
  EXPECT_EQ(1375u, zyb_default_config_len);
  EXPECT_EQ(1375u, strlen(zyb_default_config));

  config_t cfg;
  config_init(&cfg);
  // The libconfig error text is streamed only when parsing fails.
  ASSERT_EQ(CONFIG_TRUE, config_read_string(&cfg, zyb_default_config)) << config_error_text(&cfg);
  const char *v = nullptr;
  ASSERT_TRUE(config_lookup_string(&cfg, "log.level", &v));
  EXPECT_STREQ("DEBUG", v);
  ASSERT_TRUE(config_lookup_string(&cfg, "log.size", &v));
  EXPECT_STREQ("1024000", v);
  ASSERT_TRUE(config_lookup_string(&cfg, "log.roll_count", &v));
  EXPECT_STREQ("3", v);
  // "params" must be a list of exactly seven groups, in kDefaults order.
  config_setting_t *params = config_lookup(&cfg, "params");
  ASSERT_NE(nullptr, params);
  ASSERT_EQ(7, config_setting_length(params));
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(kDefaults[i].alias);
    config_setting_t *e = config_setting_get_elem(params, i);
    ASSERT_TRUE(config_setting_lookup_string(e, "name", &v));
    EXPECT_EQ(zybtest::utf8_to_cp1251(kDefaults[i].name_utf8), v);
    ASSERT_TRUE(config_setting_lookup_string(e, "alias", &v));
    EXPECT_STREQ(kDefaults[i].alias, v);
    // A non-null lib_win marks a pkcs11 row, whose entry carries all three platform keys.
    // lib_linux must equal the path the record gets on this platform, which ties the loaded path
    // to that key.
    if (kDefaults[i].lib_win) {
      ASSERT_TRUE(config_setting_lookup_string(e, "lib_win", &v));
      EXPECT_STREQ(kDefaults[i].lib_win, v);
      ASSERT_TRUE(config_setting_lookup_string(e, "lib_linux", &v));
      EXPECT_STREQ(kDefaults[i].path, v);
      ASSERT_TRUE(config_setting_lookup_string(e, "lib_mac", &v));
      EXPECT_STREQ(kDefaults[i].lib_mac, v);
    } else {
      // capi rows carry provider_name instead, and it becomes the record's path.
      ASSERT_TRUE(config_setting_lookup_string(e, "provider_name", &v));
      EXPECT_STREQ(kDefaults[i].path, v);
    }
  }
  // v points into settings owned by cfg, so it is not used after this call.
  config_destroy(&cfg);
}

// A name that is not a regular file (a FIFO, which would stall a plain open for ever, or a
// directory) is a configuration that cannot be read.
TEST_F(ZybConfig, UnreadableConfigurationFallsBackToBuiltInRecords) {
  zybtest::write_file(work_ + "/broken.cfg", "log = { level = \"DEBUG\"; ");
  const std::string broken = work_ + "/broken.cfg", missing = work_ + "/missing.cfg";
  const std::string fifo = work_ + "/fifo.cfg", folder = work_ + "/folder.cfg";
  // Removing any earlier FIFO first keeps mkfifo from failing when it finds an existing name.
  unlink(fifo.c_str());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // mkdir's result is not checked, so a directory left from an earlier run is accepted.
  mkdir(folder.c_str(), 0700);
  // The five cases are a missing file, a parse error, a FIFO, a directory and a null path. Each
  // must still return ZYB_OK with the built-in records.
  for (const char *path :
       {missing.c_str(), broken.c_str(), fifo.c_str(), folder.c_str(), static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(path ? path : "NULL");
    // Every pass starts from reset state and an empty log file, so the log checks see only this
    // call's lines.
    reset_state();
    testcommon::flush_logs();
    unlink(log_path().c_str());
    // The flags passed in must be stored even when the configuration falls back to the built-in
    // text.
    EXPECT_EQ(ZYB_OK, zyb_create(path, log_dir_.c_str(), ZYB_FLAG_P11_LOGOUT | ZYB_FLAG_CERT_LABEL));
    expect_default_records();
    EXPECT_EQ(ZYB_FLAG_P11_LOGOUT | ZYB_FLAG_CERT_LABEL, zyb_flags);
    std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("ERROR Config read ")) << log;
    // path is compared by pointer, which works because it was taken from broken.c_str() above.
    // Only the parse error names the file and line; every other case, the null path included, is
    // expected as "(null):0 - file I/O error".
    const std::string expected = path == broken.c_str() ? "ERROR Config read " + broken + ":1 - "
                                                        : std::string("ERROR Config read (null):0 - file I/O error");
    EXPECT_NE(std::string::npos, log.find(expected)) << log;
    EXPECT_NE(std::string::npos, log.find("DEBUG Using internal configuration instead"));
    EXPECT_NE(std::string::npos, log.find("Config read OK. Initiated config records: 7"));
    EXPECT_NE(std::string::npos, log.find("zyb_create result [0]"));
  }
}

// Loading the defaults first proves they are replaced rather than appended to. The unknown key
// "extra" shows that extra settings in a record are ignored.
TEST_F(ZybConfig, OwnFileReplacesRecordsAndReadsThePlatformLibraryKey) {
  ASSERT_EQ(ZYB_OK, zyb_create(nullptr, log_dir_.c_str(), 0));
  ASSERT_EQ(7, zyb_records_count);
  testcommon::flush_logs();
  // With the log emptied, the final check for the fallback message applies only to the second
  // call.
  unlink(log_path().c_str());
  ASSERT_EQ(ZYB_OK, create_with("log = { level = \"INFO\"; size = \"2048\"; roll_count = \"5\"; };\n"
                                "params = ( { name = \"T\"; alias = \"Tok\"; type = \"pkcs11\"; lib_win = \"t.dll\";\n"
                                "             lib_linux = \"/opt/t/libt.so\"; lib_mac = \"t.dylib\"; extra = 5; } );\n",
                                ZYB_FLAG_CERT_LABEL));
  ASSERT_EQ(1, zyb_records_count);
  EXPECT_STREQ("Tok", zyb_records[0].alias);
  // On this platform the record's path comes from lib_linux, not from lib_win or lib_mac.
  EXPECT_STREQ("/opt/t/libt.so", zyb_records[0].path);
  EXPECT_EQ(ZYB_LOG_INFO, zyb_log_level);
  // The log size and roll count arrive as strings and are stored as numbers.
  EXPECT_EQ(2048, zyb_log_max_size);
  EXPECT_EQ(5, zyb_log_roll_count);
  EXPECT_EQ(ZYB_FLAG_CERT_LABEL, zyb_flags);
  EXPECT_EQ(std::string::npos, log_text().find("Using internal configuration instead"));
}

// A configuration linked into the folder is read through the link (an installation may keep it
// elsewhere); only what is not a regular file behind the name falls back.
TEST_F(ZybConfig, LinkedConfigurationIsRead) {
  const std::string real = work_ + "/real.cfg", linked = work_ + "/linked.cfg";
  zybtest::write_file(real,
                      "log = { level = \"INFO\"; size = \"2048\"; roll_count = \"5\"; };\n"
                      "params = ( { name = \"T\"; alias = \"Tok\"; type = \"pkcs11\"; lib_win = \"t.dll\";\n"
                      "             lib_linux = \"/opt/t/libt.so\"; lib_mac = \"t.dylib\"; } );\n");
  unlink(linked.c_str());
  // The configuration name is a symbolic link to a regular file. Reading follows the link, so this
  // must load the one record without falling back.
  ASSERT_EQ(0, symlink(real.c_str(), linked.c_str()));
  ASSERT_EQ(ZYB_OK, zyb_create(linked.c_str(), log_dir_.c_str(), 0));
  ASSERT_EQ(1, zyb_records_count);
  EXPECT_STREQ("Tok", zyb_records[0].alias);
  EXPECT_EQ(std::string::npos, log_text().find("Using internal configuration instead"));
}

// Each entry is a configuration that parses but that zyb_create rejects with ZYB_ERR_CONFIG,
// together with the log line naming the reason.
struct Refusal {
  const char *what;
  const char *config;
  const char *line;  // label and message expected in the log
};

// "level as a number" and "alias not a string" are reported as "not found" because only string
// values are looked up. Record numbers in messages start at 0, so the second pkcs11 entry is [1].
// An empty params list is refused even though its log line is DEBUG.
const Refusal kRefusals[] = {
    {"log group only", "log = { level = \"DEBUG\"; };", "ERROR Config element 'params' not found"},
    {"no log group",
     "params = ( { name = \"a\"; alias = \"a\"; type = \"capi\"; provider_name = \"p\"; provider_num = \"1\"; } );",
     "ERROR Config element 'log' not found"},
    {"level as a number", "log = { level = 0; };", "ERROR Config element 'log.level' not found"},
    {"lower-case level", "log = { level = \"debug\"; };", "ERROR Log level 'debug' not supported"},
    {"size without digits", "log = { level = \"DEBUG\"; size = \"k100\"; };", "ERROR Log Size 'k100' incorrect"},
    {"roll count zero", "log = { level = \"DEBUG\"; roll_count = \"0\"; };",
     "ERROR Log param for Roll Count '0' incorrect"},
    {"empty params", "log = { level = \"DEBUG\"; }; params = ( );", "DEBUG Config read OK. No records initiated"},
    {"upper-case type",
     "log = { level = \"DEBUG\"; }; params = ( { name = \"a\"; alias = \"a\"; type = \"PKCS11\"; lib_linux = \"x\"; } "
     ");",
     "ERROR Param type [PKCS11] in param number [0] not supported"},
    {"pkcs11 with the Windows key only",
     "log = { level = \"DEBUG\"; }; params = ( { name = \"a\"; alias = \"a\"; type = \"pkcs11\"; lib_linux = \"x\"; "
     "},\n"
     "  { name = \"b\"; alias = \"b\"; type = \"pkcs11\"; lib_win = \"x.dll\"; } );",
     "ERROR check_zyb_record: config params with number [1] not contained 'lib_linux'"},
    {"capi without provider_num",
     "log = { level = \"DEBUG\"; }; params = ( { name = \"a\"; alias = \"a\"; type = \"capi\"; provider_name = \"p\"; "
     "} );",
     "ERROR check_zyb_record: config params with number [0] not contained 'provider_num'"},
    {"alias not a string",
     "log = { level = \"DEBUG\"; }; params = ( { name = \"a\"; alias = 7; type = \"capi\"; provider_name = \"p\"; "
     "provider_num = \"1\"; } );",
     "ERROR check_zyb_record: config params with number [0] not contained 'alias'"},
};

// Every refusal also follows a successful call: the records that call loaded must be gone.
TEST_F(ZybConfig, RefusalsLeaveNoRecordsAndDoNotFallBack) {
  for (const Refusal &r : kRefusals) {
    SCOPED_TRACE(r.what);
    reset_state();
    testcommon::flush_logs();
    unlink(log_path().c_str());
    // A successful two-record load comes first, so the refusal must clear a filled table rather
    // than one that was already empty.
    ASSERT_EQ(ZYB_OK, create_with(zybtest::kTwoRecords));
    ASSERT_EQ(2, zyb_records_count);
    EXPECT_EQ(ZYB_ERR_CONFIG, create_with(r.config, ZYB_FLAG_P11_LOGOUT));
    EXPECT_EQ(0, zyb_records_count);
    // Not only the count but also the table pointer must be reset.
    EXPECT_EQ(nullptr, zyb_records);
    // Flags from the refused call are still stored.
    EXPECT_EQ(ZYB_FLAG_P11_LOGOUT, zyb_flags);
    std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find(r.line)) << log;
    EXPECT_EQ(std::string::npos, log.find("Using internal configuration instead"));
    // A refused call logs result [2], just as success logs [0].
    EXPECT_NE(std::string::npos, log.find("zyb_create result [2]"));
  }
}

// size = 5 is a number, so the string lookup misses and the 1024000 default stays. The text "7
// copies" stops at the space and gives 7.
TEST_F(ZybConfig, LogSettingsReadLikeAtoiAndSurviveALaterFailure) {
  // A size given as a number counts as absent; texts read like atoi.
  ASSERT_EQ(ZYB_OK, create_with("log = { level = \"DEBUG\"; size = 5; roll_count = \"7 copies\"; };\n"
                                "params = ( { name = \"a\"; alias = \"a\"; type = \"capi\"; provider_name = \"p\"; "
                                "provider_num = \"1\"; } );"));
  EXPECT_EQ(1024000, zyb_log_max_size);
  EXPECT_EQ(7, zyb_log_roll_count);

  // A negative size is accepted as it stands. A roll count beyond int range is expected to
  // saturate at INT_MAX rather than wrap.
  ASSERT_EQ(ZYB_OK, create_with("log = { level = \"DEBUG\"; size = \"-1\"; roll_count = \"99999999999\"; };\n"
                                "params = ( { name = \"a\"; alias = \"a\"; type = \"capi\"; provider_name = \"p\"; "
                                "provider_num = \"1\"; } );"));
  EXPECT_EQ(-1, zyb_log_max_size);
  EXPECT_EQ(INT_MAX, zyb_log_roll_count);

  // The level is taken before the size is refused, and stays.
  EXPECT_EQ(ZYB_ERR_CONFIG, create_with("log = { level = \"ERROR\"; size = \"none\"; roll_count = \"2\"; };"));
  EXPECT_EQ(ZYB_LOG_ERROR, zyb_log_level);
  EXPECT_EQ(-1, zyb_log_max_size);
  EXPECT_EQ(INT_MAX, zyb_log_roll_count);
}

// A new directory replaces the old one only if it is 1 to 247 bytes long; with "/zyb.log" (8
// bytes) appended, the longest path is 255 bytes. A null directory, an empty one or one of 248
// bytes keeps whatever was set before.
TEST_F(ZybConfig, LogDirectoryIsReplacedOnlyByOneOfOneTo247Bytes) {
  std::string seven = "abcdefg";
  ASSERT_EQ(ZYB_OK, zyb_create(nullptr, seven.c_str(), 0));
  EXPECT_STREQ("abcdefg/zyb.log", zyb_log_path);
  // The 7-byte directory plus the 8 bytes of "/zyb.log" gives 15.
  EXPECT_EQ(15u, strlen(zyb_log_path));

  // "/" plus 246 bytes makes 247, the longest accepted; adding "e" makes 248.
  std::string longest = "/" + std::string(246, 'd');
  std::string too_long = longest + "e";
  struct {
    const char *given;
    const char *kept;
  } cases[] = {
      {nullptr, "abcdefg"}, {"", "abcdefg"}, {too_long.c_str(), "abcdefg"}, {longest.c_str(), longest.c_str()}};
  for (const auto &c : cases) {
    EXPECT_EQ(ZYB_OK, zyb_create(nullptr, c.given, 0));
    EXPECT_STREQ(c.kept, zyb_log_dir);
    EXPECT_EQ(std::string(c.kept) + "/zyb.log", zyb_log_path);
  }
}

// zyb_free takes the address of a pointer. Both a null address and a null pointer are accepted,
// and a real buffer is released and the caller's pointer set to null.
TEST_F(ZybConfig, FreeReleasesAndClearsOnlyRealBuffers) {
  zyb_free(nullptr);
  void *none = nullptr;
  zyb_free(&none);
  EXPECT_EQ(nullptr, none);
  void *buffer = zyb_mem_alloc(32);
  zyb_free(&buffer);
  EXPECT_EQ(nullptr, buffer);
}

TEST_F(ZybConfig, OpensslIsPreparedOncePerProcess) {
  ASSERT_EQ(ZYB_OK, create_with(zybtest::kTwoRecords));
  // Setting the mark by hand makes the next call initialise again even if an earlier test in this
  // process already did. That call clears the mark, so the second call does nothing and logs
  // nothing.
  zyb_openssl_init_mark = true;
  zyb_init_openssl();
  zyb_init_openssl();
  EXPECT_FALSE(zyb_openssl_init_mark);
  std::string log = log_text();
  // The message is matched exactly as logged, repeated word and newline included, so changing its
  // text breaks this count.
  EXPECT_EQ(1, count_of(log, "DEBUG func: zyb_init_openssl with with INIT flag\n")) << log;
  EXPECT_EQ(1, count_of(log, "DEBUG zyb_init_openssl result [done]\n")) << log;
  // The dynamic engine loader that starts the token engines is available.
  ENGINE *dynamic = ENGINE_by_id("dynamic");
  EXPECT_NE(nullptr, dynamic);
  ENGINE_free(dynamic);
}

}  // namespace
