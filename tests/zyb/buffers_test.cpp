// BIO and file reading, Base64, ASN.1 objects from texts, trimming, paths beside the library.
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "platform/module.h"
#include "test_util.h"

namespace {

using zybtest::write_file;

// work_, create_with and log_text, used below, are members of zybtest::ZybFixture.
class ZybBuffers : public zybtest::ZybFixture {};

// Copies exactly len bytes, zero bytes included, so that comparisons cover the whole buffer and do
// not stop at the first NUL.
std::string buffer_text(const unsigned char *buf, size_t len) {
  return std::string(reinterpret_cast<const char *>(buf), len);
}

// A memory BIO answers a read at its end with -1; an empty source and one of whole blocks must
// still read completely.
TEST_F(ZybBuffers, MemoryBioOfAnySizeReadsCompletely) {
  // The sizes sit at and around multiples of 16384 (one under, exactly one, one over, two), plus
  // zero and one larger size.
  for (size_t size :
       {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(32768), size_t(50000)}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> data(size);
    // The pattern i * 7 + 3 is cut to a byte, so a block that is repeated or shifted fails memcmp;
    // for example i = 37 gives 262, which is stored as 6.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    BIO *mem = BIO_new(BIO_s_mem());
    if (size) {
      ASSERT_EQ(static_cast<int>(size), BIO_write(mem, data.data(), static_cast<int>(size)));
    }
    // buf and len start as a non-null pointer and a non-zero length, so the checks prove that the
    // call writes both, including nullptr and 0 for an empty BIO.
    unsigned char *buf = reinterpret_cast<unsigned char *>(1);
    size_t len = 99;
    EXPECT_EQ(0, zyb_read_from_BIO(mem, &buf, &len));
    ASSERT_EQ(size, len);
    if (size == 0) {
      EXPECT_EQ(nullptr, buf);
    } else {
      EXPECT_EQ(0, memcmp(data.data(), buf, size));
    }
    // zyb_free takes the address of the pointer; it is also called when buf is nullptr for size 0.
    zyb_free(reinterpret_cast<void **>(&buf));
    BIO_free(mem);
  }
}

TEST_F(ZybBuffers, SmallBlocksAndReadErrors) {
  BIO *mem = BIO_new_mem_buf("abcdefgh", 8);
  unsigned char *buf = nullptr;
  size_t len = 0;
  // A block size of 3 over 8 bytes needs reads of 3, 3 and 2 bytes, so the joining of blocks and a
  // short last block are both checked.
  ASSERT_EQ(0, zyb_read_from_BIO_block(mem, &buf, &len, 3));
  EXPECT_EQ("abcdefgh", buffer_text(buf, len));
  zyb_free(reinterpret_cast<void **>(&buf));
  BIO_free(mem);
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_read_from_BIO(nullptr, &buf, &len));

  // A directory opens for reading but every read fails: a real read error.
  ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
  // The same non-null and non-zero start values show that the failure path resets both outputs.
  buf = reinterpret_cast<unsigned char *>(1);
  len = 5;
  // work_ is a directory, which is what makes the read fail.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_load_data_from_file(work_.c_str(), &buf, &len));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0u, len);
  EXPECT_NE(std::string::npos, log_text().find("ERROR BIO_read failed in zyb_read_from_BIO_block"));
}

TEST_F(ZybBuffers, LoadDataFromFile) {
  ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
  std::string content(40000, 'x');
  // Three blocks' worth of data whose last byte is a NUL; buffer_text compares all 40000 bytes, so
  // a read that stopped at a zero byte would fail.
  content[39999] = '\0';
  write_file(work_ + "/data.bin", content);
  write_file(work_ + "/empty.bin", "");
  unsigned char *buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, zyb_load_data_from_file((work_ + "/data.bin").c_str(), &buf, &len));
  EXPECT_EQ(content, buffer_text(buf, len));
  zyb_free(reinterpret_cast<void **>(&buf));
  // An empty file is a success with len 0 and buf nullptr, the same as an empty memory BIO.
  ASSERT_EQ(0, zyb_load_data_from_file((work_ + "/empty.bin").c_str(), &buf, &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(nullptr, buf);
  // A missing file fails when it is opened and has its own log line, separate from the read
  // failure above.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_load_data_from_file((work_ + "/missing.bin").c_str(), &buf, &len));
  EXPECT_NE(std::string::npos, log_text().find("ERROR BIO_read_filename failed"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_data_from_file(nullptr, &buf, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_data_from_file("x", nullptr, &len));
  // The expected log line has a space before the newline, and it is matched exactly.
  EXPECT_NE(std::string::npos, log_text().find("ERROR bad input \n"));
}

TEST_F(ZybBuffers, Encode64IsOneLinePadded) {
  struct {
    std::string data;
    const char *text;
  } cases[] = {{"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}, {"AB", "QUI="}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto &c : cases) {
    char *text = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, zyb_encode64(reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size(), &text, &len));
    EXPECT_STREQ(c.text, text);
    EXPECT_EQ(strlen(c.text), len);
    zyb_free(reinterpret_cast<void **>(&text));
  }
  std::vector<unsigned char> hundred(100, 0x5a);
  char *text = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, zyb_encode64(hundred.data(), hundred.size(), &text, &len));
  // 100 bytes make 34 groups of 3 (the last one partial), and 34 × 4 = 136 characters; with no
  // newline anywhere the text is a single line.
  EXPECT_EQ(136u, len);
  EXPECT_EQ(136u, strlen(text));
  EXPECT_EQ(nullptr, strchr(text, '\n'));
  zyb_free(reinterpret_cast<void **>(&text));
}

TEST_F(ZybBuffers, Base64RefusesBadArgumentsAndHugeLengths) {
  const unsigned char data[4] = {1, 2, 3, 4};
  char *text = nullptr;
  unsigned char *out = nullptr;
  size_t len = 0;
  // 2^31 is INT_MAX + 1, the first length that no longer fits an int; data holds only 4 bytes.
  const size_t huge = size_t(1) << 31;  // refused before anything is read
  // A zero length is refused by both functions instead of giving empty output.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_encode64(data, 0, &text, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_encode64(nullptr, 4, &text, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_encode64(data, 4, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_encode64(data, 4, &text, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_encode64(data, huge, &text, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_decode64("QUJD", 0, &out, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_decode64(nullptr, 4, &out, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_decode64("QUJD", 4, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_decode64("QUJD", 4, &out, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_decode64("QUJD", huge, &out, &len));
  // None of the refusals writes an output pointer, so both are still nullptr.
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(nullptr, out);
}

TEST_F(ZybBuffers, Decode64KeepsAlphabetAndDecodesStrictly) {
  struct {
    std::string text;
    int result;
    std::string data;
  } cases[] = {
      {"QU J\r\nD", 0, "ABC"},  // 7 bytes, 4 kept
      {"QUJDRA==", 0, "ABCD"},
      {"QUJDRA", 0, "ABCD"},    // unpadded, 2 mod 4
      {"QUJDREU", 0, "ABCDE"},  // unpadded, 3 mod 4
      {"QUJDREU=", 0, "ABCDE"},
      {std::string("QUJ\xd0\x94\0DRA==", 11), 0, "ABCD"},  // bytes above 0x7f and NUL are dropped
      {"!!! \n", 0, ""},                                   // nothing kept
      {"QUJDR", ZYB_ERR_BASE64, ""},                       // 1 mod 4
      {"QQ==QUJD", ZYB_ERR_BASE64, ""},                    // inner padding
      {"QUJDR===", ZYB_ERR_BASE64, ""},
      {"QUI==", ZYB_ERR_BASE64, ""},  // padding beyond the group
      {"QQ=", ZYB_ERR_BASE64, ""},    // padding short of the group
      {"====", ZYB_ERR_BASE64, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char *out = nullptr;
    // The non-zero start value shows that len is written on success.
    size_t len = 77;
    ASSERT_EQ(c.result, zyb_decode64(c.text.data(), c.text.size(), &out, &len));
    if (c.result != 0) {
      EXPECT_EQ(nullptr, out);
      continue;
    }
    // A successful decode always allocates a buffer, even for "!!! \n", where nothing is kept and
    // len is 0.
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.data, buffer_text(out, len));
    size_t kept = 0;
    // Counts the bytes the decoder keeps (ASCII letters, digits, '+', '/', '='); "QU J\r\nD" keeps
    // 4 and "QUJDRA==" keeps 8.
    for (unsigned char ch : c.text) kept += (isalnum(ch) || ch == '+' || ch == '/' || ch == '=') && ch < 0x80;
    // For "QUJDRA==", kept is 8 and len is 4, so out[4] to out[7] must be zero.
    for (size_t i = len; i < kept; ++i) EXPECT_EQ(0, out[i]);  // the rest of the k-byte buffer is zero
    zyb_free(reinterpret_cast<void **>(&out));
  }
}

TEST_F(ZybBuffers, Base64RoundTripOfRandomData) {
  // Sizes 1, 2 and 3 end with 2, 1 and 0 padding characters; 47 and 48 both make 64 characters,
  // with and without padding; 12289 is a multiple of 3 plus one.
  for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(47), size_t(48), size_t(12289), size_t(70000)}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> data(size);
    // RAND_bytes returns 1 on success.
    ASSERT_EQ(1, RAND_bytes(data.data(), static_cast<int>(size)));
    char *text = nullptr;
    size_t text_len = 0;
    ASSERT_EQ(0, zyb_encode64(data.data(), size, &text, &text_len));
    unsigned char *back = nullptr;
    size_t back_len = 0;
    ASSERT_EQ(0, zyb_decode64(text, text_len, &back, &back_len));
    ASSERT_EQ(size, back_len);
    EXPECT_EQ(0, memcmp(data.data(), back, size));
    zyb_free(reinterpret_cast<void **>(&text));
    zyb_free(reinterpret_cast<void **>(&back));
  }
}

TEST_F(ZybBuffers, ObjectsFromLongNamesAndDottedOids) {
  // A long name yields OpenSSL's own table object; the pointer equality shows it is that very
  // object, not a copy, and ASN1_OBJECT_free leaves static table objects alone.
  ASN1_OBJECT *cn = create_object_from_string("commonName");
  ASSERT_NE(nullptr, cn);
  EXPECT_EQ(OBJ_nid2obj(NID_commonName), cn);
  ASN1_OBJECT_free(cn);

  // Dotted OIDs, known to OpenSSL or not, become temporary objects with the same OID.
  for (const char *oid : {"1.2.643.3.131.1.1", "2.5.4.3", "1.3.6.1.4.1.99999.7"}) {
    SCOPED_TRACE(oid);
    ASN1_OBJECT *obj = create_object_from_string(oid);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(ZYB_TMP_OBJ_NID, OBJ_obj2nid(obj));
    char text[128];
    // The last argument 1 makes OBJ_obj2txt print numbers only, which lets the text be compared
    // with the input OID.
    OBJ_obj2txt(text, sizeof(text), obj, 1);
    EXPECT_STREQ(oid, text);
    ASN1_OBJECT_free(obj);
  }
  // The short name "CN" is refused: only long names and dotted OIDs are taken.
  EXPECT_EQ(nullptr, create_object_from_string("CN"));
  EXPECT_EQ(nullptr, create_object_from_string(nullptr));
}

TEST_F(ZybBuffers, RtrimCutsTrailingSetMembersAndNuls) {
  char description[65];
  memset(description, ' ', 64);
  memcpy(description, "Virtual reader 0", 16);
  description[64] = '\0';
  // With no length pointer, the string's own NUL marks where trimming starts, here at byte 64 of a
  // blank-padded 64-byte field.
  zyb_rtrim(description, " ", nullptr);
  EXPECT_STREQ("Virtual reader 0", description);

  // The bytes are '1','2',' ','3',' ',NUL,' ',' '; trimming from len 8 drops the two spaces, the
  // NUL and the space and stops at '3', giving len 4, while the inner space stays.
  char serial[16] = {'1', '2', ' ', '3', ' ', '\0', ' ', ' '};
  uint32_t len = 8;
  zyb_rtrim(serial, " ", &len);
  EXPECT_EQ(4u, len);
  // Comparing 5 bytes also checks that a NUL is written right after "12 3".
  EXPECT_EQ(0, memcmp("12 3", serial, 5));

  // The set holds two characters, and every trailing character from the set is cut, whatever their
  // order.
  char mixed[] = "abc\t \t";
  zyb_rtrim(mixed, "\t ", nullptr);
  EXPECT_STREQ("abc", mixed);
  // A null string is accepted; the call returns nothing to check, so the test only shows it does
  // not crash.
  zyb_rtrim(nullptr, " ", nullptr);
}

TEST_F(ZybBuffers, PathBesideModuleIsTheLibrarysOwnDirectory) {
  char *path = nullptr;
  ASSERT_EQ(0, path_beside_module(&path, "gostcard.so"));
  // Linked into this test program, the library's module is the program itself.
  EXPECT_EQ(platform::module_dir_of(reinterpret_cast<const void *>(&path_beside_module)) + "/gostcard.so", path);
  EXPECT_EQ('/', path[0]);
  zyb_free(reinterpret_cast<void **>(&path));
  // A null file name and a null output pointer are both refused with ZYB_ERR_PARAM.
  EXPECT_EQ(ZYB_ERR_PARAM, path_beside_module(&path, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, path_beside_module(nullptr, "x"));
}

}  // namespace
