// Key pairs on the token through libzyb.so: generation, renaming and deletion, checked with
// OpenSC's pkcs11-tool in a separate process; refusals leave the token as it was, a refused
// renaming step is undone, and ZYB_FLAG_P11_LOGOUT logs the slot out after every key operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "ops_util.h"
#include "test_common.h"

using ::testing::HasSubstr;
using namespace opstest;

namespace {

// One token object as pkcs11-tool lists it.
struct TokenObject {
  std::string kind;  // "Private Key", "Public Key", "Certificate"
  std::string label;
  std::string id;  // hex
  bool operator<(const TokenObject &o) const { return std::tie(kind, label, id) < std::tie(o.kind, o.label, o.id); }
  bool operator==(const TokenObject &o) const { return kind == o.kind && label == o.label && id == o.id; }
};

// Every object of the token in `slot` (logged in, so private keys too), sorted.
std::vector<TokenObject> token_objects(int slot) {
  const std::string listing = stand().dir + "/pkcs11-tool-objects.txt";
  std::remove(listing.c_str());
  EXPECT_EQ(0, run("pkcs11-tool --module " + shq(softgost::module_path()) + " --slot " + std::to_string(slot) +
                       " --login --pin " + kUserPin + " --list-objects",
                   listing));
  std::vector<TokenObject> objects;
  std::istringstream in(read_file(listing));
  std::string line;
  while (std::getline(in, line)) {
    const size_t object = line.find(" Object");
    if (!line.empty() && line[0] != ' ' && object != std::string::npos) {
      objects.push_back({line.substr(0, object), "", ""});
    } else if (!objects.empty()) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "label") objects.back().label = value;
      if (name == "ID") objects.back().id = value;
    }
  }
  std::sort(objects.begin(), objects.end());
  return objects;
}

// The kinds of the token objects whose key id is `id`, sorted, with their labels.
std::vector<std::string> objects_with_id(int slot, const std::string &id) {
  std::vector<std::string> out;
  for (const TokenObject &o : token_objects(slot))
    if (o.id == testcommon::to_hex(id)) out.push_back(o.kind + " '" + o.label + "'");
  return out;
}

int sign_with(const std::u16string &container, const char16_t *pin) {
  const Bytes msg = {'k', 'e', 'y'};
  Out out;
  return zyb_sign(container.c_str(), pin, msg.data(), msg.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_SIMPLE,
                  &out.data, &out.len);
}

class KeyPairs : public OpsFixture {};

TEST_F(KeyPairs, GenerateRenameAndDeleteFollowedOnTheToken) {
  const std::string id = key_id("gen");
  const std::u16string container = u16("soft/1/" + id);
  ASSERT_EQ(ZYB_OK, zyb_key_gen(container.c_str(), kPin));
  EXPECT_EQ((std::vector<std::string>{"Private Key '" + id + "'", "Public Key '" + id + "'"}), objects_with_id(1, id));
  EXPECT_EQ(ZYB_OK, sign_with(container, kPin));

  // The same key id again: the store refuses and makes nothing.
  const auto before = token_objects(1);
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_key_gen(container.c_str(), kPin));
  EXPECT_THAT(log_text(), HasSubstr("make_new_key_pair error"));
  EXPECT_EQ(before, token_objects(1));

  // A key pair without a certificate: the keys follow the new id, the labels keep the old one.
  const std::string renamed = key_id("renamed");
  EXPECT_EQ(ZYB_OK, zyb_p11_key_rename(container.c_str(), u16(renamed).c_str(), kPin));
  EXPECT_EQ((std::vector<std::string>{"Private Key '" + id + "'", "Public Key '" + id + "'"}),
            objects_with_id(1, renamed));
  EXPECT_TRUE(objects_with_id(1, id).empty());
  EXPECT_EQ(ZYB_OK, sign_with(u16("soft/1/" + renamed), kPin));
  EXPECT_EQ(ZYB_ERR_FAILED, sign_with(container, kPin));

  // Deleting a pair without a certificate is no error; then nothing has the key id.
  EXPECT_EQ(ZYB_OK, zyb_key_delete(u16("soft/1/" + renamed).c_str(), kPin));
  EXPECT_TRUE(objects_with_id(1, renamed).empty());
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_key_delete(u16("soft/1/" + renamed).c_str(), kPin));
  EXPECT_THAT(log_text(), HasSubstr("Container 'soft/1/" + renamed + "' not found"));
}

TEST_F(KeyPairs, RenameAndDeleteTakeTheCertificateAlong) {
  const std::string id = key_id("pair");
  ASSERT_FALSE(key_with_certificate(2, id, "/CN=Rename me").empty());
  const std::string renamed = key_id("new");
  ASSERT_EQ(ZYB_OK, zyb_p11_key_rename(u16("soft/2/" + id).c_str(), u16(renamed).c_str(), kPin));
  EXPECT_EQ((std::vector<std::string>{"Certificate ''", "Private Key '" + id + "'", "Public Key '" + id + "'"}),
            objects_with_id(2, renamed));
  X509 *cert = nullptr;
  EXPECT_EQ(ZYB_OK, zyb_load_x509_from_container(u16("soft/2/" + renamed).c_str(), &cert));
  zyb_free_x509(&cert);

  EXPECT_EQ(ZYB_OK, zyb_key_delete(u16("soft/2/" + renamed).c_str(), kPin));
  EXPECT_TRUE(objects_with_id(2, renamed).empty());
}

// The token engine finds keys by their key id: a pair without one could never be used, so none
// is made.
TEST_F(KeyPairs, TokenKeyIdMustNotBeEmpty) {
  const auto before = token_objects(3);
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_gen(u"soft/3", kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_gen(u"soft/3/", kPin));
  EXPECT_THAT(log_text(), HasSubstr("key id is empty"));
  EXPECT_EQ(before, token_objects(3));
}

// Renaming refusals are made before anything changes.
TEST_F(KeyPairs, RenameRefusalsLeaveTheTokenAsItWas) {
  const std::string id = key_id("mine");
  const std::string other = key_id("other");
  const std::string cert_only = key_id("cert");
  ASSERT_FALSE(key_with_certificate(0, id, "/CN=Mine").empty());
  ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/0/" + other).c_str(), kPin));
  // A certificate stored under a key id of its own, without keys.
  X509 *ca = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(stand().ca_cert.c_str(), ZYB_X509_FORMAT_PEM, &ca));
  ASSERT_EQ(ZYB_OK, zyb_set_x509(u16("soft/0/" + cert_only).c_str(), kPin, ca));
  zyb_free_x509(&ca);

  const std::u16string container = u16("soft/0/" + id);
  const struct {
    std::u16string new_id;
    int expected;
  } cases[] = {
      {u"with/slash", ZYB_ERR_PARAM},
      {u"", ZYB_ERR_PARAM},
      {std::u16string(256, u'k'), ZYB_ERR_PARAM},
      {std::u16string(256, u'Ж'), ZYB_ERR_PARAM},  // 256 bytes in code page 1251
      {u16(other), ZYB_ERR_FAILED},                // a key pair has it
      {u16(cert_only), ZYB_ERR_FAILED},            // a certificate has it
      {u16(id), ZYB_ERR_FAILED},                   // its own key id is in use too
  };
  const auto before = token_objects(0);
  for (const auto &c : cases) {
    EXPECT_EQ(c.expected, zyb_p11_key_rename(container.c_str(), c.new_id.c_str(), kPin)) << utf8(c.new_id.c_str());
    EXPECT_EQ(before, token_objects(0)) << utf8(c.new_id.c_str());
  }
  EXPECT_THAT(log_text(), HasSubstr("is already used"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_p11_key_rename(u16("soft/0/" + key_id("none")).c_str(), u"free", kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_key_rename(nullptr, u"x", kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_key_rename(container.c_str(), nullptr, kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_key_rename(container.c_str(), u"x", nullptr));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_p11_key_rename(u"nosuch/0/x", u"y", kPin));
  EXPECT_EQ(before, token_objects(0));

  // 255 bytes is the longest key id.
  const std::string longest(255, 'L');
  ASSERT_EQ(ZYB_OK, zyb_p11_key_rename(container.c_str(), u16(longest).c_str(), kPin));
  EXPECT_EQ(3u, objects_with_id(0, longest).size());
}

// A token object that refuses the change: the objects changed before it get their key id back.
TEST_F(KeyPairs, RefusedRenameStepIsUndone) {
  const std::string id = key_id("pair");
  ASSERT_FALSE(key_with_certificate(1, id, "/CN=Half renamed").empty());
  // A second, read-only public-key object with the pair's key id and value: the certificate step
  // and the pair's own public key change, then this object refuses.
  softgost::Module module;
  ASSERT_TRUE(module.loaded());
  const CK_RV init = module->C_Initialize(nullptr);
  ASSERT_TRUE(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(CKR_OK, module->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, const_cast<char *>(id.data()), id.size()}};
  CK_OBJECT_HANDLE pub = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(CKR_OK, module->C_FindObjectsInit(session, find, 2));
  ASSERT_EQ(CKR_OK, module->C_FindObjects(session, &pub, 1, &found));
  ASSERT_EQ(CKR_OK, module->C_FindObjectsFinal(session));
  ASSERT_EQ(1u, found);
  unsigned char value[64], params[16];
  CK_KEY_TYPE key_type = 0;
  CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof(value)},
                         {CKA_GOSTR3410_PARAMS, params, sizeof(params)},
                         {CKA_KEY_TYPE, &key_type, sizeof(key_type)}};
  ASSERT_EQ(CKR_OK, module->C_GetAttributeValue(session, pub, read, 3));
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const std::string label = "read-only";
  CK_ATTRIBUTE copy[] = {{CKA_CLASS, &cls, sizeof(cls)},
                         {CKA_KEY_TYPE, &key_type, sizeof(key_type)},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_MODIFIABLE, &no, 1},
                         {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                         {CKA_ID, const_cast<char *>(id.data()), id.size()},
                         {CKA_VALUE, value, read[0].ulValueLen},
                         {CKA_GOSTR3410_PARAMS, params, read[1].ulValueLen}};
  CK_OBJECT_HANDLE read_only = 0;
  ASSERT_EQ(CKR_OK, module->C_CreateObject(session, copy, 8, &read_only));
  module->C_CloseSession(session);

  const auto before = token_objects(1);
  ASSERT_EQ(4u, objects_with_id(1, id).size());
  const std::string renamed = key_id("renamed");
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_p11_key_rename(u16("soft/1/" + id).c_str(), u16(renamed).c_str(), kPin));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("STORE_modify_public_key error"));
  EXPECT_EQ(before, token_objects(1)) << "every object has its old key id again";
  EXPECT_TRUE(objects_with_id(1, renamed).empty());
  X509 *cert = nullptr;
  EXPECT_EQ(ZYB_OK, zyb_load_x509_from_container(u16("soft/1/" + id).c_str(), &cert));
  zyb_free_x509(&cert);
  EXPECT_EQ(ZYB_OK, sign_with(u16("soft/1/" + id), kPin));
}

// A racer's log folder, made before the racer starts: the core library writes into an existing
// folder only (until the engine makes it, a line goes to standard error), so a folder made late
// would split the racer's first lines between the file and the stream at random.
void make_log_dir(const std::string &log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  EXPECT_FALSE(ec) << log_dir << ": " << ec.message();
}

// Runs a racer in the child of a fork: leading "NAME=VALUE" items of `call` are set in its
// environment, the rest are its arguments after the common ones (configuration, log folder).
[[noreturn]] void exec_racer(std::vector<std::string> call, const std::string &config, const std::string &log_dir) {
  std::vector<std::string> args = {ZYB_KEY_RACER, config, log_dir};
  size_t first = 0;
  for (; first < call.size() && call[first].find('=') != std::string::npos; ++first) {
    const size_t eq = call[first].find('=');
    setenv(call[first].substr(0, eq).c_str(), call[first].substr(eq + 1).c_str(), 1);
  }
  args.insert(args.end(), call.begin() + static_cast<std::ptrdiff_t>(first), call.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Racers: processes of zyb_key_racer started together, each with its call (see exec_racer);
// once every one has said it is ready (a byte on descriptor 3), all are released at once (their
// standard input is one pipe, closed then). Their result codes, in the order of `calls`.
std::vector<int> race(const std::vector<std::vector<std::string>> &calls, std::string config = "") {
  if (config.empty()) config = stand().dir + "/zyb.cfg";
  int barrier[2], ready[2];
  if (pipe(barrier) != 0 || pipe(ready) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  std::vector<pid_t> racers;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string log_dir = stand().dir + "/racer-logs-" + std::to_string(i);
    make_log_dir(log_dir);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(barrier[0], 0);
      dup2(ready[1], 3);
      for (int fd : {barrier[0], barrier[1], ready[0], ready[1]})
        if (fd > 3) close(fd);
      exec_racer(calls[i], config, log_dir);
    }
    if (pid > 0) racers.push_back(pid);
  }
  close(barrier[0]);
  close(ready[1]);
  // Every racer is up and logged in before the start (a racer that failed before closes its end).
  char byte;
  for (size_t up = 0; up < racers.size() && read(ready[0], &byte, 1) == 1; ++up) {
  }
  close(ready[0]);
  close(barrier[1]);
  std::vector<int> results;
  for (pid_t pid : racers) {
    int status = 0;
    waitpid(pid, &status, 0);
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  EXPECT_EQ(calls.size(), racers.size()) << "fork";
  return results;
}

// Four processes generate a pair under one new key id at the same moment, round after round: at
// most one of them reports success, and the token then holds that one pair under the key id
// (the others made none or took theirs back); when all fail, no pair is left.
TEST_F(KeyPairs, SimultaneousGenerationsLeaveOnePairAtMost) {
  for (int round = 0; round < 8; ++round) {
    const std::string id = key_id("r" + std::to_string(round));
    const std::vector<std::string> call = {"gen", "soft/2/" + id, kUserPin};
    const std::vector<int> results = race({call, call, call, call});
    int succeeded = 0;
    for (int rc : results) {
      EXPECT_TRUE(rc == ZYB_OK || rc == ZYB_ERR_FAILED) << "round " << round << ": " << rc;
      if (rc == ZYB_OK) ++succeeded;
    }
    EXPECT_LE(succeeded, 1) << "round " << round;
    const std::vector<std::string> objects = objects_with_id(2, id);
    if (succeeded == 1) {
      EXPECT_EQ((std::vector<std::string>{"Private Key '" + id + "'", "Public Key '" + id + "'"}), objects)
          << "round " << round;
    } else {
      EXPECT_TRUE(objects.empty()) << "round " << round << ": " << objects.size() << " objects";
    }
  }
}

// Two processes rename two pairs to one new key id at the same moment: at most one succeeds; the
// new key id then names that pair only, and the other pair keeps its old key id.
TEST_F(KeyPairs, SimultaneousRenamesLeaveOnePairUnderTheNewId) {
  for (int round = 0; round < 8; ++round) {
    const std::string a = key_id("a" + std::to_string(round)), b = key_id("b" + std::to_string(round));
    const std::string target = key_id("to" + std::to_string(round));
    ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/2/" + a).c_str(), kPin));
    ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/2/" + b).c_str(), kPin));
    const std::vector<int> results =
        race({{"rename", "soft/2/" + a, kUserPin, target}, {"rename", "soft/2/" + b, kUserPin, target}});
    ASSERT_EQ(2u, results.size());
    for (int rc : results) EXPECT_TRUE(rc == ZYB_OK || rc == ZYB_ERR_FAILED) << "round " << round << ": " << rc;
    EXPECT_FALSE(results[0] == ZYB_OK && results[1] == ZYB_OK) << "round " << round;
    const std::vector<std::string> pair_a = {"Private Key '" + a + "'", "Public Key '" + a + "'"};
    const std::vector<std::string> pair_b = {"Private Key '" + b + "'", "Public Key '" + b + "'"};
    EXPECT_EQ(results[0] == ZYB_OK ? std::vector<std::string>{} : pair_a, objects_with_id(2, a)) << "round " << round;
    EXPECT_EQ(results[1] == ZYB_OK ? std::vector<std::string>{} : pair_b, objects_with_id(2, b)) << "round " << round;
    const std::vector<std::string> renamed = results[0] == ZYB_OK   ? pair_a
                                             : results[1] == ZYB_OK ? pair_b
                                                                    : std::vector<std::string>{};
    EXPECT_EQ(renamed, objects_with_id(2, target)) << "round " << round;
  }
}

// Key-id changes through a token module that passes the calls on to the software token, slowed
// down or failing as each racer's environment says (KEYFAULT_*, see key_fault_module.cpp). The
// containers "fault/<slot>/<key id>" reach the same tokens as "soft/...".
class KeyIdChanges : public KeyPairs {
 protected:
  void SetUp() override {
    KeyPairs::SetUp();
    write_file(config(),
               "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
               "params = (\n"
               "  { name = \"Fault token\"; alias = \"fault\"; type = \"pkcs11\"; lib_linux = \"" ZYB_KEY_FAULT_MODULE
               "\"; lib_win = \"x.dll\"; lib_mac = \"x\"; }\n"
               ");\n");
    setenv("KEYFAULT_TOKEN", softgost::module_path().c_str(), 1);
  }
  static std::string config() { return path("zyb-fault.cfg"); }
  static std::vector<std::string> pair(const std::string &label) {
    return {"Private Key '" + label + "'", "Public Key '" + label + "'"};
  }
  // The zyb.log of a racer in a folder of its own.
  static std::string racer_log(const std::string &dir) { return read_file(dir + "/zyb.log"); }

  // A racer started alone (see exec_racer), with its log in `log_dir`; finish() waits for it and
  // gives its result code (-1 when it did not exit).
  static pid_t start(const std::vector<std::string> &call, const std::string &log_dir) {
    make_log_dir(log_dir);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 3);
      exec_racer(call, config(), log_dir);
    }
    return pid;
  }
  static int finish(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // The file a held racer waits for (KEYFAULT_HOLD), and whether the racer holds still now.
  static std::string hold() { return path(key_id("hold")); }
  static bool held() {
    for (int i = 0; i < 2000 && !std::filesystem::exists(hold() + ".held"); ++i) usleep(10 * 1000);
    return std::filesystem::exists(hold() + ".held");
  }
  // As another application: gives the object of class `cls` with key id `from` the key id `to`,
  // then lets the held racer go on.
  static void move_key_id(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, const std::string &from, const std::string &to) {
    softgost::Module module;
    ASSERT_TRUE(module.loaded());
    const CK_RV init = module->C_Initialize(nullptr);
    ASSERT_TRUE(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, const_cast<char *>(from.data()), from.size()}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    EXPECT_EQ(CKR_OK, module->C_FindObjectsInit(session, find, 2));
    EXPECT_EQ(CKR_OK, module->C_FindObjects(session, &object, 1, &found));
    EXPECT_EQ(CKR_OK, module->C_FindObjectsFinal(session));
    EXPECT_EQ(1u, found);
    CK_ATTRIBUTE change = {CKA_ID, const_cast<char *>(to.data()), to.size()};
    EXPECT_EQ(CKR_OK, module->C_SetAttributeValue(session, object, &change, 1));
    module->C_CloseSession(session);
    write_file(hold(), "go");
  }
};

// Two processes rename one pair at the same moment, to two key ids, on a slow token: one of them
// renames the whole pair and the other finds nothing left to rename; the pair is never split.
TEST_F(KeyIdChanges, TwoRenamesOfOnePairLeaveItWhole) {
  for (int round = 0; round < 4; ++round) {
    const std::string id = key_id("p" + std::to_string(round));
    const std::string y = key_id("y" + std::to_string(round)), z = key_id("z" + std::to_string(round));
    ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/2/" + id).c_str(), kPin));
    const std::vector<int> results = race({{"KEYFAULT_DELAY_MS=30", "rename", "fault/2/" + id, kUserPin, y},
                                           {"KEYFAULT_DELAY_MS=30", "rename", "fault/2/" + id, kUserPin, z}},
                                          config());
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(1, std::count(results.begin(), results.end(), ZYB_OK)) << "round " << round;
    EXPECT_EQ(1, std::count(results.begin(), results.end(), ZYB_ERR_CONTAINER_NOT_FOUND)) << "round " << round;
    const std::vector<std::string> none;
    EXPECT_EQ(results[0] == ZYB_OK ? pair(id) : none, objects_with_id(2, y)) << "round " << round;
    EXPECT_EQ(results[1] == ZYB_OK ? pair(id) : none, objects_with_id(2, z)) << "round " << round;
    EXPECT_EQ(none, objects_with_id(2, id)) << "round " << round;
  }
}

// Two processes take one key id at the same moment on a token whose undo fails (it refuses to
// destroy a generated pair again, or every change after a renaming's own two). The first one
// makes its checks at once and its change slowly; the second one is slower to check and quick to
// change, so that it changes the key id after the first one's check found it free: a process that
// reports success has its pair, and only its pair, under the key id.
TEST_F(KeyIdChanges, FailingUndoNeverLeavesTwoPairsUnderAnAnsweredId) {
  const struct {
    const char *name;
    bool generate;  // generations, or renames of two pairs to one key id
    std::vector<std::string> first, second;
  } cases[] = {
      {"generation",
       true,
       {"KEYFAULT_SLOW_CALL=C_GenerateKeyPair", "KEYFAULT_SLOW_MS=400", "KEYFAULT_DESTROY_RV=0x30"},
       {"KEYFAULT_DELAY_MS=20", "KEYFAULT_DESTROY_RV=0x30"}},
      {"renaming",
       false,
       {"KEYFAULT_SLOW_CALL=C_SetAttributeValue", "KEYFAULT_SLOW_MS=400", "KEYFAULT_SET_PASS=2"},
       {"KEYFAULT_DELAY_MS=10", "KEYFAULT_SET_PASS=2"}},
  };
  for (const auto &c : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string tag = std::string(c.name) + " round " + std::to_string(round);
      const std::string target = key_id(std::string(c.name) + std::to_string(round));
      std::vector<std::vector<std::string>> calls = {c.first, c.second};
      std::vector<std::string> labels;  // the pair each call would put under the key id
      for (size_t i = 0; i < calls.size(); ++i) {
        if (c.generate) {
          calls[i].insert(calls[i].end(), {"gen", "fault/1/" + target, kUserPin});
          labels.push_back(target);
        } else {
          const std::string id = key_id(std::string(i == 0 ? "a" : "b") + std::to_string(round));
          ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/1/" + id).c_str(), kPin));
          calls[i].insert(calls[i].end(), {"rename", "fault/1/" + id, kUserPin, target});
          labels.push_back(id);
        }
      }
      const std::vector<int> results = race(calls, config());
      ASSERT_EQ(calls.size(), results.size());
      EXPECT_EQ(1, std::count(results.begin(), results.end(), ZYB_OK)) << tag;
      for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] == ZYB_OK) {
          EXPECT_EQ(pair(labels[i]), objects_with_id(1, target)) << tag;
        }
      }
    }
  }
}

// A process whose renaming step fails after another process of the library renamed the same pair
// to the same key id and was told so: the failing process's undo leaves the other's pair alone.
// The first process changes slowly, holds still for a moment after its first change and then
// cannot search the token any more; the second one starts at the same moment.
TEST_F(KeyIdChanges, UndoLeavesAnotherProcessRenamingAlone) {
  for (int round = 0; round < 3; ++round) {
    const std::string tag = "round " + std::to_string(round);
    const std::string id = key_id("p" + std::to_string(round)), target = key_id("t" + std::to_string(round));
    ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/3/" + id).c_str(), kPin));
    const std::vector<int> results =
        race({{"KEYFAULT_SLOW_CALL=C_SetAttributeValue", "KEYFAULT_SLOW_MS=200",
               "KEYFAULT_HOLD_AFTER=C_SetAttributeValue", "KEYFAULT_HOLD=" + path("never"), "KEYFAULT_HOLD_MS=800",
               "KEYFAULT_FIND_RV_AFTER_HOLD=0x30", "rename", "fault/3/" + id, kUserPin, target},
              {"rename", "fault/3/" + id, kUserPin, target}},
             config());
    ASSERT_EQ(2u, results.size());
    EXPECT_NE(ZYB_OK, results[0]) << tag;
    EXPECT_EQ(ZYB_OK, results[1]) << tag;
    EXPECT_EQ(pair(id), objects_with_id(3, target)) << tag;
    EXPECT_TRUE(objects_with_id(3, id).empty()) << tag;
  }
}

// The undo's own token calls fail: the call fails, and its log names each object left under the
// new key id. A renaming whose second change is refused leaves the public key behind; a
// generation whose key id another application took meanwhile cannot destroy its new pair again.
TEST_F(KeyIdChanges, FailedUndoNamesTheObjectsLeftBehind) {
  const std::string id = key_id("pair"), renamed = key_id("renamed");
  ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/0/" + id).c_str(), kPin));
  const std::string rename_logs = path(key_id("rename-logs"));
  EXPECT_EQ(ZYB_ERR_FAILED,
            finish(start({"KEYFAULT_SET_PASS=1", "rename", "fault/0/" + id, kUserPin, renamed}, rename_logs)));
  EXPECT_EQ((std::vector<std::string>{"Public Key '" + id + "'"}), objects_with_id(0, renamed));
  EXPECT_THAT(racer_log(rename_logs), HasSubstr("the public key (object ")) << "the log names the object left behind";
  EXPECT_THAT(racer_log(rename_logs),
              HasSubstr(") may be left under key id '" + renamed + "' instead of '" + id + "'"));

  // The generation: held after its key pair was made, while this process (another application)
  // puts a public key under the same key id.
  const std::string taken = key_id("taken"), src = key_id("src"), gen_logs = path(key_id("gen-logs"));
  ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/0/" + src).c_str(), kPin));
  const pid_t generating =
      start({"KEYFAULT_DESTROY_RV=0x30", "KEYFAULT_HOLD_AFTER=C_GenerateKeyPair", "KEYFAULT_HOLD=" + hold(),
             "KEYFAULT_HOLD_MS=20000", "gen", "fault/0/" + taken, kUserPin},
            gen_logs);
  ASSERT_TRUE(held());
  move_key_id(0, CKO_PUBLIC_KEY, src, taken);
  EXPECT_EQ(ZYB_ERR_FAILED, finish(generating));
  EXPECT_EQ((std::vector<std::string>{"Private Key '" + taken + "'", "Public Key '" + src + "'",
                                      "Public Key '" + taken + "'"}),
            objects_with_id(0, taken));
  const std::string log = racer_log(gen_logs);
  for (const char *kind : {"private key", "public key"})
    EXPECT_THAT(log, HasSubstr("after the refused generation key id '" + taken + "' holds the " + kind + " (object "));
}

// Another application (which takes no lock) gives the private key of a pair another key id while
// the pair is being renamed: the renaming finds the pair split and says so, rather than report
// success for a pair it renamed in part; the public key it renamed gets its key id back.
TEST_F(KeyIdChanges, RenamingSeesAPairThatAnotherApplicationSplit) {
  const std::string id = key_id("pair"), renamed = key_id("renamed"), elsewhere = key_id("elsewhere");
  ASSERT_EQ(ZYB_OK, zyb_key_gen(u16("soft/1/" + id).c_str(), kPin));
  const pid_t renaming = start({"KEYFAULT_HOLD_AFTER=C_SetAttributeValue", "KEYFAULT_HOLD=" + hold(),
                                "KEYFAULT_HOLD_MS=20000", "rename", "fault/1/" + id, kUserPin, renamed},
                               path(key_id("logs")));
  ASSERT_TRUE(held());
  move_key_id(1, CKO_PRIVATE_KEY, id, elsewhere);
  EXPECT_EQ(ZYB_ERR_FAILED, finish(renaming));
  EXPECT_EQ((std::vector<std::string>{"Public Key '" + id + "'"}), objects_with_id(1, id));
  EXPECT_EQ((std::vector<std::string>{"Private Key '" + id + "'"}), objects_with_id(1, elsewhere));
  EXPECT_TRUE(objects_with_id(1, renamed).empty());
}

TEST_F(KeyPairs, BadArguments) {
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_gen(nullptr, kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_gen(u"soft/0/x", nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_delete(nullptr, kPin));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_key_delete(u"soft/0/x", nullptr));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_key_gen(u"nosuch/0/x", kPin));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_key_gen(u16("soft/0/" + key_id("pin")).c_str(), u"00000000"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_key_delete(u16("soft/0/" + key_id("none")).c_str(), kPin));
  EXPECT_THAT(log_text(), HasSubstr("bad param"));
}

// Under ZYB_FLAG_P11_LOGOUT every key operation ends with the slot logged out, also when it
// failed after the engine was selected: signing without a PIN then no longer finds the key.
class KeyOperationsLogout : public OpsFixture, public ::testing::WithParamInterface<bool> {
 protected:
  uint8_t flags() const override { return GetParam() ? ZYB_FLAG_P11_LOGOUT : 0; }
};

TEST_P(KeyOperationsLogout, AfterEveryOperation) {
  const int expected = GetParam() ? ZYB_ERR_FAILED : ZYB_OK;
  const std::u16string container = u16("soft/3/" + key_id("key"));
  ASSERT_EQ(ZYB_OK, zyb_key_gen(container.c_str(), kPin));
  EXPECT_EQ(expected, sign_with(container, u"")) << "after zyb_key_gen";
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_key_gen(container.c_str(), kPin));
  EXPECT_EQ(expected, sign_with(container, u"")) << "after a refused zyb_key_gen";
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_p11_key_rename(u"soft/3/none", u"other", kPin));
  EXPECT_EQ(expected, sign_with(container, u"")) << "after a refused zyb_p11_key_rename";
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_key_delete(u"soft/3/none", kPin));
  EXPECT_EQ(expected, sign_with(container, u"")) << "after a refused zyb_key_delete";
  zyb_subject_entry entry = {"commonName", ZYB_UTF8STRING, u"Logout"};
  Out req;
  EXPECT_EQ(ZYB_OK, zyb_req_gen(container.c_str(), kPin, &entry, 1, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER,
                                &req.data, &req.len));
  EXPECT_EQ(expected, sign_with(container, u"")) << "after zyb_req_gen";
  EXPECT_EQ(ZYB_OK, zyb_key_delete(container.c_str(), kPin));
}

// Without a login the token hides its private keys: a rename or delete would split the pair or
// leave the private key behind. Both are refused and the token stays as it was; with the PIN
// they work.
TEST_P(KeyOperationsLogout, RenameAndDeleteNeedTheLogin) {
  const std::string id = key_id("pair");
  ASSERT_FALSE(key_with_certificate(3, id, "/CN=Login").empty());
  const std::u16string container = u16("soft/3/" + id);
  if (!GetParam()) {
    ASSERT_EQ(ZYB_OK, zyb_p11_logout(container.c_str()));
  }
  const auto before = token_objects(3);
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_p11_key_rename(container.c_str(), u"renamed", u""));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_key_delete(container.c_str(), u""));
  EXPECT_EQ(before, token_objects(3));
  EXPECT_THAT(log_text(), HasSubstr("token is not logged in"));
  ASSERT_EQ(ZYB_OK, zyb_p11_key_rename(container.c_str(), u16(id + "_2").c_str(), kPin));
  // Without the flag the slot stays logged in and the PIN is no longer needed.
  const std::u16string renamed = u16("soft/3/" + id + "_2");
  if (GetParam()) {
    EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_key_delete(renamed.c_str(), u""));
    EXPECT_EQ(ZYB_OK, zyb_key_delete(renamed.c_str(), kPin));
  } else {
    EXPECT_EQ(ZYB_OK, zyb_key_delete(renamed.c_str(), u""));
  }
  EXPECT_TRUE(objects_with_id(3, id + "_2").empty());
}

INSTANTIATE_TEST_SUITE_P(Flag, KeyOperationsLogout, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Set" : "Clear"; });

}  // namespace
