// The token file: one binary file per slot in the store directory, replaced atomically on every
// change. Layout (integers 64-bit little-endian, byte strings as length + bytes):
//   "SGTOKEN1", generation, initialized (1 byte), label (32), serial (16), SO PIN record,
//   user PIN record (each: salt, hash), next object id, object count,
//   objects: id, attribute count, attributes: type, value; then the count of wrong user PINs in a
//   row (missing in files written before the retry counter: no wrong PIN).
#include "token.h"

#include "control.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace sg {

// Eight-byte marker that load_token and peek_generation compare against the file's first bytes
// before reading anything else.
static const char kMagic[8] = {'S', 'G', 'T', 'O', 'K', 'E', 'N', '1'};
// PBKDF2 round count; pin_matches recomputes with this same count, so changing it makes every
// stored PIN hash stop matching.
static const int kPinIterations = 2000;

// Label and serial are fixed-width fields padded with spaces rather than NUL-terminated.
TokenData::TokenData() {
  memset(label, ' ', sizeof label);
  memset(serial, ' ', sizeof serial);
}

namespace {

// Builds the file image in memory; u64 emits least significant byte first, e.g. 0x0102 becomes 02
// 01 00 00 00 00 00 00.
class Writer {
 public:
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void raw(const void *p, size_t n) { out.append(static_cast<const char *>(p), n); }
  // Length prefix followed by the data, so an empty string is just eight zero bytes.
  void bytes(const Bytes &b) {
    u64(b.size());
    if (!b.empty()) raw(b.data(), b.size());
  }
  std::string out;
};

// Keeps a reference to the caller's string, which must outlive the reader; a read that would run
// past the end returns false without moving the position.
class Reader {
 public:
  explicit Reader(const std::string &s) : s_(s) {}
  bool u64(uint64_t &v) {
    // pos_ never exceeds size, so the subtraction cannot wrap.
    if (s_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(s_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool raw(void *p, size_t n) {
    if (s_.size() - pos_ < n) return false;
    memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == s_.size(); }
  bool bytes(Bytes &b) {
    uint64_t n;
    // The declared length is checked against the remaining bytes before copying, so a corrupt huge
    // length fails instead of reading past the buffer.
    if (!u64(n) || n > s_.size() - pos_) return false;
    b.assign(s_.begin() + static_cast<long>(pos_), s_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return true;
  }

 private:
  const std::string &s_;
  size_t pos_ = 0;
};

}  // namespace

// Field order must mirror load_token exactly; the failure counter goes last so files without it
// still parse.
bool save_token(const std::string &path, const TokenData &t) {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.u64(t.generation);
  uint8_t init = t.initialized ? 1 : 0;
  w.raw(&init, 1);
  w.raw(t.label, sizeof t.label);
  w.raw(t.serial, sizeof t.serial);
  w.bytes(t.so_pin.salt);
  w.bytes(t.so_pin.hash);
  w.bytes(t.user_pin.salt);
  w.bytes(t.user_pin.hash);
  w.u64(t.next_uid);
  w.u64(t.objects.size());
  for (auto &o : t.objects) {
    w.u64(o.first);
    w.u64(o.second.size());
    for (auto &a : o.second) {
      w.u64(a.first);
      w.bytes(a.second);
    }
  }
  w.u64(t.user_pin_failures);
  return softgost_ctl::write_file_atomic(path, w.out);
}

// Parses into a local TokenData and moves it into out only after every field succeeds, so a failed
// load leaves out untouched.
bool load_token(const std::string &path, TokenData &out) {
  std::string data;
  if (!softgost_ctl::read_file(path, data) || data.size() < sizeof kMagic ||
      memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return false;
  Reader r(data);
  char magic[8];
  TokenData t;
  uint8_t init;
  uint64_t count;
  if (!r.raw(magic, 8) || !r.u64(t.generation) || !r.raw(&init, 1) ||
      !r.raw(t.label, sizeof t.label) || !r.raw(t.serial, sizeof t.serial) ||
      !r.bytes(t.so_pin.salt) || !r.bytes(t.so_pin.hash) || !r.bytes(t.user_pin.salt) ||
      !r.bytes(t.user_pin.hash) || !r.u64(t.next_uid) || !r.u64(count))
    return false;
  t.initialized = init != 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t uid, n;
    if (!r.u64(uid) || !r.u64(n)) return false;
    // operator[] merges objects that repeat an id, and a repeated attribute type below keeps the
    // later value.
    AttrMap &m = t.objects[uid];
    for (uint64_t j = 0; j < n; ++j) {
      uint64_t type;
      Bytes v;
      if (!r.u64(type) || !r.bytes(v)) return false;
      m[static_cast<CK_ATTRIBUTE_TYPE>(type)] = std::move(v);
    }
  }
  // At the end of data the counter keeps its default of 0; one to seven leftover bytes fail the
  // load.
  if (!r.at_end() && !r.u64(t.user_pin_failures)) return false;
  out = std::move(t);
  return true;
}

// Reads only the first 16 bytes: the 8-byte marker, then the generation as a little-endian 64-bit
// value.
bool peek_generation(const std::string &path, uint64_t &gen) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char head[16];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  if (n != sizeof head || memcmp(head, kMagic, sizeof kMagic) != 0) return false;
  gen = 0;
  for (int i = 0; i < 8; ++i) gen |= uint64_t(head[8 + i]) << (8 * i);
  return true;
}

static Bytes pin_hash(const Bytes &salt, const uint8_t *pin, size_t len) {
  Bytes out(32);
  // With a zero-length PIN the caller's pointer may be null, so a valid one-byte buffer is passed
  // instead.
  static const char empty = 0;
  if (!PKCS5_PBKDF2_HMAC(len ? reinterpret_cast<const char *>(pin) : &empty, static_cast<int>(len),
                         salt.data(), static_cast<int>(salt.size()), kPinIterations, EVP_sha256(),
                         static_cast<int>(out.size()), out.data()))
    out.clear();
  // Empty on PBKDF2 failure, which make_pin turns into an empty record.
  return out;
}

PinRecord make_pin(const uint8_t *pin, size_t len) {
  PinRecord r;
  r.salt.resize(16);
  // An empty record is what pin_matches rejects outright, so a salt failure never yields a usable
  // PIN.
  if (RAND_bytes(r.salt.data(), static_cast<int>(r.salt.size())) != 1) return PinRecord();
  r.hash = pin_hash(r.salt, pin, len);
  if (r.hash.empty()) return PinRecord();
  return r;
}

bool pin_matches(const PinRecord &rec, const uint8_t *pin, size_t len) {
  if (rec.salt.empty() || rec.hash.empty()) return false;
  Bytes h = pin_hash(rec.salt, pin, len);
  if (h.size() != rec.hash.size()) return false;
  // Differences are ORed across every byte instead of returning at the first mismatch, so timing
  // does not depend on where the hashes differ.
  unsigned diff = 0;
  for (size_t i = 0; i < h.size(); ++i) diff |= h[i] ^ rec.hash[i];
  return diff == 0;
}

}  // namespace sg
