// File output: preparing log directories, the directory rules, the lock file, the modes of the
// files made, and switching a handle between the screen and a directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "log_test_util.h"

using logtest::capture_stdout;
using logtest::exists;
using logtest::fresh_dir;
using logtest::read_file;
using logtest::write_file;

namespace {

const std::string kStamp = logtest::kStampRe;

bool matches(const std::string &text, const std::string &re) { return std::regex_match(text, std::regex(re)); }

TEST(ScrivetDirectory, NewNestedDirectoryGetsAnEmptyLogAndTimeStampedRecords) {
  const std::string dir = fresh_dir() + "/one/two/three";
  ELOG_CTX *log = ELOG_initialize("gostcard-JaCarta-0", ELOG_LEVEL_NONE, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, log);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(0, logtest::size_of(dir + "/engine.log"));
  EXPECT_TRUE(exists(logtest::lock_path_of(dir)));

  // Level 0 writes nothing; raising it lets records into the file.
  EXPECT_EQ(0, ELOG_write(log, "/s/gost_md.c", "gost_digest_init", 10, ELOG_TYPE_INFO, "STARTED"));
  EXPECT_EQ("", read_file(dir + "/engine.log"));
  ASSERT_EQ(0, ELOG_set_log_level(log, ELOG_LEVEL_INFO));
  std::string screen = capture_stdout([&] {
    EXPECT_EQ(0, ELOG_write(log, "/s/gost_md.c", "gost_digest_init", 10, ELOG_TYPE_INFO, "STARTED"));
    EXPECT_EQ(0, ELOG_write(log, "/s/gost_md.c", "gost_digest_init", 12, ELOG_TYPE_ERROR, "C_DigestInit failed - %s",
                            "CKR_DEVICE_ERROR"));
    const unsigned char data[] = {0xde, 0xad};
    EXPECT_EQ(0, ELOG_hex_write(log, "/s/gost_md.c", "gost_digest_update", 20, ELOG_TYPE_INFO, data, 2, "data %d", 2));
  });
  EXPECT_EQ("", screen) << "file-only output must not reach the screen";
  EXPECT_TRUE(
      matches(read_file(dir + "/engine.log"),
              kStamp + ":gostcard-JaCarta-0:gost_digest_init:STARTED\n" + kStamp +
                  ":gostcard-JaCarta-0:gost_digest_init:ERROR:C_DigestInit failed - CKR_DEVICE_ERROR:gost_md.c:12\n" +
                  kStamp + ":gostcard-JaCarta-0:gost_digest_update:\n>>>data 2\nDE AD\n<<<data 2\n"))
      << read_file(dir + "/engine.log");
  EXPECT_EQ(0, ELOG_finilize(log));
}

TEST(ScrivetDirectory, ExistingLogIsKeptAndAppendedTo) {
  const std::string dir = fresh_dir();
  const std::string old = logtest::earlier_records(1000);
  write_file(dir + "/engine.log", old);
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, log);
  ASSERT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "next"));
  EXPECT_TRUE(matches(read_file(dir + "/engine.log"), old + kStamp + ":e:f:next\n"));
  ELOG_finilize(log);
}

TEST(ScrivetDirectory, BothOutputsGetTheSameTimeStampedText) {
  const std::string dir = fresh_dir();
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN | ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, log);
  std::string screen = capture_stdout([&] {
    EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_ERROR, "both"));
    const unsigned char b = 1;
    EXPECT_EQ(0, ELOG_hex_write(log, "a.c", "f", 2, ELOG_TYPE_INFO, &b, 1, "t"));
  });
  EXPECT_TRUE(matches(screen, kStamp + ":e:f:ERROR:both:a.c:1\n" + kStamp + ":e:f:\n>>>t\n01\n<<<t\n")) << screen;
  EXPECT_EQ(screen, read_file(dir + "/engine.log"));
  ELOG_finilize(log);
}

TEST(ScrivetDirectory, RelativeDirectoryIsJoinedToTheCurrentDirectory) {
  const std::string base = fresh_dir();
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(0, chdir(base.c_str()));
  // The core library hands over its log directory with a trailing "/".
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, "logs/");
  ASSERT_EQ(0, chdir(saved.c_str()));
  ASSERT_NE(nullptr, log);
  EXPECT_TRUE(exists(base + "/logs/engine.log"));
  EXPECT_TRUE(exists(base + "/logs/engine.log.lock"));
  EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "rel"));
  EXPECT_TRUE(matches(read_file(base + "/logs/engine.log"), kStamp + ":e:f:rel\n"));
  ELOG_finilize(log);
}

TEST(ScrivetDirectory, RefusedDirectories) {
  const std::string base = fresh_dir();
  write_file(base + "/plain", "x");
  const std::string too_long = base + "/" + std::string(260 - base.size(), 'd');
  ASSERT_EQ(261u, too_long.size());
  const struct {
    std::string dir;
    std::string message;  // printed on standard output, "" for none
  } cases[] = {
      {"x", ""},
      {"", ""},
      {base + "/plain/sub", "ERROR: coudn't create directory '" + base + "/plain', errno = 17\n"},
      {too_long, "ERROR: Cannot create dir '" + too_long + "' : path too long\n"},
  };
  for (const auto &c : cases) {
    ELOG_CTX *log = nullptr;
    std::string out =
        capture_stdout([&] { log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, c.dir.c_str()); });
    EXPECT_EQ(nullptr, log) << c.dir;
    EXPECT_EQ(c.message, out);

    // A screen handle keeps its screen output when the switch fails.
    ELOG_CTX *screen = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
    ASSERT_NE(nullptr, screen);
    out = capture_stdout([&] {
      EXPECT_EQ(-2, ELOG_set_file_logout(screen, c.dir.c_str())) << c.dir;
      EXPECT_EQ(0, ELOG_write(screen, "a.c", "f", 1, ELOG_TYPE_INFO, "still here"));
    });
    EXPECT_EQ(c.message + "e:f:still here\n", out);
    ELOG_finilize(screen);
  }
  EXPECT_FALSE(exists(too_long));
}

// Anything but a regular file at the lock path refuses the directory: nothing is followed,
// created through a link or given another mode. Once the obstacle is gone the same handle can
// take the directory.
TEST(ScrivetDirectory, LockPathThatIsNotARegularFileFailsThePreparation) {
  const std::string base = fresh_dir();
  const std::string victim = base + "/victim";  // a file of the user's own, owner-only
  write_file(victim, "private");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  const std::string victim_dir = base + "/victim_dir";
  std::filesystem::create_directory(victim_dir);
  const std::string missing = base + "/missing";

  const struct {
    const char *what;
    std::function<void(const std::string &)> plant;
  } cases[] = {
      {"directory", [](const std::string &p) { std::filesystem::create_directory(p); }},
      {"link to a file", [&](const std::string &p) { std::filesystem::create_symlink(victim, p); }},
      {"link to nothing", [&](const std::string &p) { std::filesystem::create_symlink(missing, p); }},
      {"link to a directory", [&](const std::string &p) { std::filesystem::create_directory_symlink(victim_dir, p); }},
      {"FIFO", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = base + "/" + std::regex_replace(c.what, std::regex(" "), "_");
    std::filesystem::create_directory(dir);
    const std::string lock = logtest::lock_path_of(dir);
    c.plant(lock);
    const int lock_mode = logtest::mode_of(lock);
    const int victim_dir_mode = logtest::mode_of(victim_dir);

    ELOG_CTX *log = nullptr;
    std::string out =
        capture_stdout([&] { log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str()); });
    EXPECT_EQ(nullptr, log);
    EXPECT_EQ(0u, out.find("ERROR: cannot open lock file '" + lock + "', errno = ")) << out;
    ELOG_CTX *screen = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
    ASSERT_NE(nullptr, screen);
    out = capture_stdout([&] {
      EXPECT_EQ(-2, ELOG_set_file_logout(screen, dir.c_str()));
      EXPECT_EQ(0, ELOG_write(screen, "a.c", "f", 1, ELOG_TYPE_INFO, "still on screen"));
    });
    EXPECT_NE(std::string::npos, out.find("e:f:still on screen\n")) << out;

    EXPECT_EQ(lock_mode, logtest::mode_of(lock));
    EXPECT_EQ(0600, logtest::mode_of(victim));
    EXPECT_EQ("private", read_file(victim));
    EXPECT_EQ(victim_dir_mode, logtest::mode_of(victim_dir));
    EXPECT_FALSE(exists(missing)) << "created through the link";
    EXPECT_TRUE(std::filesystem::is_empty(victim_dir));

    std::filesystem::remove(lock);
    EXPECT_EQ(0, ELOG_set_file_logout(screen, dir.c_str()));
    EXPECT_EQ(0, ELOG_write(screen, "a.c", "f", 1, ELOG_TYPE_INFO, "after"));
    EXPECT_TRUE(matches(read_file(dir + "/engine.log"), kStamp + ":e:f:after\n"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
    ELOG_finilize(screen);
  }
}

// "engine.log" is written only as a regular file of the directory: a link put in its place is
// not followed and a FIFO does not stall the writer. The record fails, nothing else changes, and
// once the obstacle is gone the next record makes the file again.
TEST(ScrivetDirectory, LogPathThatIsNotARegularFileFailsTheRecord) {
  const std::string base = fresh_dir();
  const std::string victim = base + "/victim";
  write_file(victim, "private");
  const struct {
    const char *what;
    std::function<void(const std::string &)> plant;
  } cases[] = {
      {"link to a file", [&](const std::string &p) { std::filesystem::create_symlink(victim, p); }},
      {"FIFO", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = base + "/" + std::regex_replace(c.what, std::regex(" "), "_");
    const std::string log_file = dir + "/engine.log";
    ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
    ASSERT_NE(nullptr, log);
    ASSERT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "first"));
    std::filesystem::remove(log_file);
    c.plant(log_file);
    EXPECT_EQ(ELOG_ERR_OUTPUT, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "refused"));
    EXPECT_EQ("private", read_file(victim));

    std::filesystem::remove(log_file);
    EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "after"));
    EXPECT_TRUE(matches(read_file(log_file), kStamp + ":e:f:after\n"));
    ELOG_finilize(log);
  }
}

// Restores the process's umask when it goes.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }

 private:
  mode_t saved_;
};

// The log files and the lock file are created readable and writable by their owner only,
// whatever the umask allows; files that already exist keep the mode they have.
TEST(ScrivetDirectory, FilesAreCreatedForTheOwnerOnly) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string dir = fresh_dir() + "/logs";
    UmaskScope scope(mask);
    ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(0600, logtest::mode_of(dir + "/engine.log"));
    EXPECT_EQ(0600, logtest::mode_of(logtest::lock_path_of(dir)));
    // Nearly full: the next record rotates, the rotation makes a new "engine.log".
    ASSERT_EQ(0, truncate((dir + "/engine.log").c_str(), 0x100000 - 10));
    ASSERT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "rotated"));
    EXPECT_EQ(0600, logtest::mode_of(dir + "/completed_log_1.txt"));
    EXPECT_EQ(0600, logtest::mode_of(dir + "/engine.log"));
    // A log deleted by someone is made again by the next record.
    std::filesystem::remove(dir + "/engine.log");
    ASSERT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "again"));
    EXPECT_EQ(0600, logtest::mode_of(dir + "/engine.log"));
    ELOG_finilize(log);
  }

  // Existing files are never chmod'ed, neither widened nor narrowed.
  const std::string dir = fresh_dir();
  write_file(dir + "/engine.log", "");
  write_file(logtest::lock_path_of(dir), "");
  ASSERT_EQ(0, chmod((dir + "/engine.log").c_str(), 0640));
  ASSERT_EQ(0, chmod(logtest::lock_path_of(dir).c_str(), 0640));
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, log);
  ASSERT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "kept"));
  EXPECT_EQ(0640, logtest::mode_of(dir + "/engine.log"));
  EXPECT_EQ(0640, logtest::mode_of(logtest::lock_path_of(dir)));
  ELOG_finilize(log);
}

TEST(ScrivetDirectory, InitializeArguments) {
  const std::string dir = fresh_dir();
  const std::string unused = dir + "/unused";
  EXPECT_EQ(nullptr, ELOG_initialize(nullptr, ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr));
  EXPECT_EQ(nullptr, ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, nullptr));
  EXPECT_EQ(nullptr, ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN | ELOG_LOGOUT_FILE, nullptr));
  for (int bad_level : {2, -1, 4})
    EXPECT_EQ(nullptr, ELOG_initialize("e", bad_level, ELOG_LOGOUT_FILE, dir.c_str())) << bad_level;

  // Without a directory the handle writes to the screen whatever was asked; without the file
  // bit a directory is ignored.
  for (int logout : {0, ELOG_LOGOUT_SCREEN}) {
    for (const char *d : {static_cast<const char *>(nullptr), unused.c_str()}) {
      if (logout == 0 && d != nullptr) continue;  // covered by NoOutputBit below
      ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, logout, d);
      ASSERT_NE(nullptr, log);
      EXPECT_EQ("e:f:s\n", capture_stdout([&] { EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "s")); }));
      ELOG_finilize(log);
    }
  }
  EXPECT_FALSE(exists(unused));
}

TEST(ScrivetDirectory, HandleWithoutOutputBitCannotWrite) {
  const std::string dir = fresh_dir() + "/ignored";
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, 0, dir.c_str());
  ASSERT_NE(nullptr, log);
  EXPECT_FALSE(exists(dir));
  const unsigned char b = 1;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(ELOG_ERR_FORMAT, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "x"));
    EXPECT_EQ(ELOG_ERR_FORMAT, ELOG_hex_write(log, "a.c", "f", 1, ELOG_TYPE_ERROR, &b, 1, "t"));
  });
  EXPECT_EQ("ERROR: Unknown value for logout\nERROR: Unknown value for logout\n", out);
  // Such a handle holds no lock; releasing it or switching it to the screen must cope.
  EXPECT_EQ(0, ELOG_finilize(log));
  log = ELOG_initialize("e", ELOG_LEVEL_INFO, 0, dir.c_str());
  EXPECT_EQ(0, ELOG_set_screen_logout(log));
  EXPECT_EQ("e:f:x\n", capture_stdout([&] { ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "x"); }));
  EXPECT_EQ(0, ELOG_finilize(log));
}

TEST(ScrivetOutputs, FirstFileDirectoryStaysInForce) {
  const std::string base = fresh_dir();
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
  ASSERT_NE(nullptr, log);
  EXPECT_EQ(0, ELOG_set_file_logout(log, (base + "/first").c_str()));
  EXPECT_EQ(0, ELOG_set_file_logout(log, (base + "/second").c_str()));
  EXPECT_EQ(0, ELOG_set_file_logout(log, nullptr));
  EXPECT_FALSE(exists(base + "/second"));
  EXPECT_EQ("", capture_stdout([&] { ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "x"); }));
  EXPECT_TRUE(matches(read_file(base + "/first/engine.log"), kStamp + ":e:f:x\n"));
  ELOG_finilize(log);
}

TEST(ScrivetOutputs, ScreenAndFileBackAndForth) {
  const std::string base = fresh_dir();
  const std::string a = base + "/a", b = base + "/b", c = base + "/c";
  ELOG_CTX *log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, a.c_str());
  ASSERT_NE(nullptr, log);
  EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "to a"));

  // To the screen: the directory is no longer written.
  EXPECT_EQ(0, ELOG_set_screen_logout(log));
  EXPECT_EQ(0, ELOG_set_screen_logout(log));
  EXPECT_EQ("e:f:on screen\n",
            capture_stdout([&] { EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "on screen")); }));
  // And to a file again, now another directory.
  EXPECT_EQ(0, ELOG_set_file_logout(log, b.c_str()));
  EXPECT_EQ("", capture_stdout([&] { ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "to b"); }));
  EXPECT_TRUE(matches(read_file(a + "/engine.log"), kStamp + ":e:f:to a\n"));
  EXPECT_TRUE(matches(read_file(b + "/engine.log"), kStamp + ":e:f:to b\n"));
  ELOG_finilize(log);

  // From both outputs to exactly the file: the screen bit is dropped.
  log = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN | ELOG_LOGOUT_FILE, a.c_str());
  ASSERT_NE(nullptr, log);
  EXPECT_EQ(0, ELOG_set_file_logout(log, c.c_str()));
  EXPECT_EQ("", capture_stdout([&] { ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "to c"); }));
  EXPECT_TRUE(matches(read_file(c + "/engine.log"), kStamp + ":e:f:to c\n"));
  ELOG_finilize(log);

  EXPECT_EQ(-1, ELOG_set_file_logout(nullptr, a.c_str()));
  EXPECT_EQ(-1, ELOG_set_screen_logout(nullptr));
  ELOG_CTX *screen = ELOG_initialize("e", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
  EXPECT_EQ(-1, ELOG_set_file_logout(screen, nullptr));
  ELOG_finilize(screen);
}

extern "C" int scrivet_c_client(const char *dir);

TEST(ScrivetCInterface, UsableFromC) {
  const std::string dir = fresh_dir();
  EXPECT_EQ(0, scrivet_c_client(dir.c_str()));
  EXPECT_TRUE(matches(read_file(dir + "/engine.log"),
                      kStamp + ":c-client:scrivet_c_client:ERROR:from C 7:c_interface.c:\\d+\n"));
}

}  // namespace

namespace {

// An "engine.log" that is not a regular file (a FIFO, a directory) is a log that cannot be used:
// the handle is made all the same (the engine's operations go on), each record is lost with the
// write functions' failure result, and nothing waits for a reader of the FIFO.
TEST(ScrivetDirectory, LogThatIsNotARegularFileLosesRecordsWithoutFailingTheHandle) {
  for (const char *kind : {"fifo", "folder"}) {
    SCOPED_TRACE(kind);
    const std::string dir = fresh_dir() + "/" + kind;
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/engine.log";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    } else {
      std::filesystem::create_directories(log);
    }
    ELOG_CTX *ctx = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(ELOG_ERR_OUTPUT, ELOG_write(ctx, "a.c", "f", 1, ELOG_TYPE_INFO, "lost"));
    ELOG_CTX *later = ELOG_initialize("m", ELOG_LEVEL_INFO, ELOG_LOGOUT_SCREEN, nullptr);
    ASSERT_NE(nullptr, later);
    EXPECT_EQ(0, ELOG_set_file_logout(later, dir.c_str()));
    ELOG_finilize(later);
    ELOG_finilize(ctx);
  }
}

// A full disk: a record is written whole or not at all. The write that stops short is cut back, the
// failure is reported (-3 and the "No space left on device!" message), and once there is room
// again the next records follow whole lines.
TEST(ScrivetDirectory, FullDiskLeavesNoTornRecord) {
  const std::string dir = fresh_dir() + "/small";
  std::filesystem::create_directories(dir);
  if (getuid() != 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  ELOG_CTX *ctx = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, ctx);
  const std::string body(700, 'r');
  int failed = 0;
  std::string printed;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40 && failed == 0; ++i)
    if (ELOG_write(ctx, "a.c", "f", i, ELOG_TYPE_INFO, "%s", body.c_str()) != 0) ++failed;
  printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, failed) << "the disk never filled";
  EXPECT_NE(std::string::npos, printed.find("No space left on device!")) << printed;
  const std::string text = read_file(dir + "/engine.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back()) << "a torn record at the end";
  for (const std::string &line : logtest::split_lines(text))
    EXPECT_TRUE(matches(line, kStamp + ":n:f:r{700}")) << line.substr(0, 60);
  // Room again: the next record is a whole line after the whole ones.
  ASSERT_EQ(0, truncate((dir + "/engine.log").c_str(), 0));
  EXPECT_EQ(0, ELOG_write(ctx, "a.c", "f", 1, ELOG_TYPE_INFO, "after"));
  EXPECT_TRUE(matches(read_file(dir + "/engine.log"), kStamp + ":n:f:after\n"));
  ELOG_finilize(ctx);
}

}  // namespace
