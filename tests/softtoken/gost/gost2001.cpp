// GOST R 34.10-2001 (RFC 5832) signatures and VKO GOST R 34.10-2001 (RFC 4357 5.2) on OpenSSL's
// generic prime-field EC_GROUP.
#include "gost_prim.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace gostprim {

namespace {

struct CurveParams {
  const char *oid;
  const char *p, *a, *b, *q, *x, *y;
};

// Curve parameters (hex, big-endian). All curves have cofactor 1.
const CurveParams kCurves[] = {
    {"1.2.643.2.2.35.0",  // test curve of the GOST R 34.10-2001 example
     "8000000000000000000000000000000000000000000000000000000000000431", "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {"1.2.643.2.2.35.1",  // CryptoPro A
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {"1.2.643.2.2.35.2",  // CryptoPro B
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {"1.2.643.2.2.35.3",  // CryptoPro C
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"},
};

const CurveParams *find_curve(const std::string &oid) {
  std::string o = oid;
  if (o == "1.2.643.2.2.36.0") o = "1.2.643.2.2.35.1";  // XchA = A
  if (o == "1.2.643.2.2.36.1") o = "1.2.643.2.2.35.3";  // XchB = C
  for (const auto &c : kCurves)
    if (o == c.oid) return &c;
  return nullptr;
}

struct BnDel {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct CtxDel {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct GroupDel {
  void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointDel {
  void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
using Ctx = std::unique_ptr<BN_CTX, CtxDel>;
using Group = std::unique_ptr<EC_GROUP, GroupDel>;
using Point = std::unique_ptr<EC_POINT, PointDel>;

Bn hex_bn(const char *hex) {
  BIGNUM *b = nullptr;
  if (!BN_hex2bn(&b, hex)) return nullptr;
  return Bn(b);
}

// The 32 bytes as a little-endian number.
Bn le_bn(const uint8_t *p, size_t len) { return Bn(BN_lebin2bn(p, int(len), nullptr)); }
bool bn_le(const BIGNUM *b, uint8_t *out, size_t len) {
  return BN_bn2lebinpad(b, out, int(len)) == int(len);
}

Group make_group(const CurveParams &cp, BN_CTX *ctx) {
  Bn p = hex_bn(cp.p), a = hex_bn(cp.a), b = hex_bn(cp.b), q = hex_bn(cp.q), x = hex_bn(cp.x),
     y = hex_bn(cp.y), one = hex_bn("1");
  if (!p || !a || !b || !q || !x || !y || !one) return nullptr;
  Group g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx));
  if (!g) return nullptr;
  Point gen(EC_POINT_new(g.get()));
  if (!gen || !EC_POINT_set_affine_coordinates(g.get(), gen.get(), x.get(), y.get(), ctx) ||
      !EC_GROUP_set_generator(g.get(), gen.get(), q.get(), one.get()))
    return nullptr;
  return g;
}

// Fixed-base multiples of the generator P. A scalar is written in signed digits of kWindowBits
// bits, d_w in [-kHalf, kHalf]; window w's part d_w * 2^(kWindowBits*w) * P is one table point
// (negated for a negative digit), so k*P takes one point addition per non-zero digit of k and no
// doubling. Affine points (Z = 1) make the additions cheaper. The table of one curve holds about
// 1400 points and takes a few milliseconds to make, once per process, at the first signature or
// key pair on the curve.
constexpr int kWindowBits = 6;
constexpr int kHalf = 1 << (kWindowBits - 1);

// One curve, made once per process and afterwards only read, so threads share it: the group, its
// order and, from the first use that needs it, the table of fixed-base multiples.
struct CurveData {
  Group group;
  const BIGNUM *q = nullptr;
  // Enough windows that the top one holds at most kWindowBits - 1 bits of a scalar below q, so
  // the carry of the signed digits never leaves the last window.
  int windows = 0;
  std::vector<Point>
      table;  // table[w * kHalf + j - 1] = j * 2^(kWindowBits*w) * P; empty until made

  bool make(const CurveParams &cp) {
    Ctx ctx(BN_CTX_new());
    if (!ctx) return false;
    group = make_group(cp, ctx.get());
    if (!group) return false;
    q = EC_GROUP_get0_order(group.get());
    if (!q) return false;
    windows = (BN_num_bits(q) + kWindowBits) / kWindowBits;
    return true;
  }

  bool make_table() {
    Ctx ctx(BN_CTX_new());
    const EC_GROUP *g = group.get();
    Point base(EC_POINT_dup(EC_GROUP_get0_generator(g), g)), acc(EC_POINT_new(g));
    if (!ctx || !base || !acc) return false;
    std::vector<Point> t;
    t.reserve(size_t(windows) * kHalf);
    for (int w = 0; w < windows; w++) {
      if (!EC_POINT_copy(acc.get(), base.get())) return false;
      for (int j = 1; j <= kHalf; j++) {
        if (j > 1 && !EC_POINT_add(g, acc.get(), acc.get(), base.get(), ctx.get())) return false;
        t.emplace_back(EC_POINT_dup(acc.get(), g));
        if (!t.back()) return false;
      }
      // The next window's base: 2^kWindowBits * base = 2 * (kHalf * base).
      if (!EC_POINT_dbl(g, base.get(), acc.get(), ctx.get())) return false;
    }
    std::vector<EC_POINT *> points;
    for (auto &pt : t) points.push_back(pt.get());
    if (EC_POINTs_make_affine(g, points.size(), points.data(), ctx.get()) != 1) return false;
    table = std::move(t);
    return true;
  }

  // r = k*P for 0 <= k < q, from the table. Not constant-time: the software token holds test keys
  // only, and this is what makes its signing fast.
  bool mul_base(EC_POINT *r, const BIGNUM *k, BN_CTX *ctx) const {
    uint8_t le[64] = {0};
    Point neg(EC_POINT_new(group.get()));
    if (table.empty() || !neg || BN_is_negative(k) || BN_cmp(k, q) >= 0 ||
        BN_bn2lebinpad(k, le, sizeof le) != int(sizeof le) ||
        !EC_POINT_set_to_infinity(group.get(), r))
      return false;
    bool ok = true;
    int carry = 0;
    for (int w = 0; w < windows && ok; w++) {
      int d = carry;
      for (int b = 0; b < kWindowBits; b++) {
        const int bit = w * kWindowBits + b;
        d += ((le[bit / 8] >> (bit % 8)) & 1) << b;
      }
      // d in [0, 2^kWindowBits]; above kHalf it becomes negative and carries one.
      carry = d > kHalf;
      if (carry) d -= 2 * kHalf;
      if (d > 0) {
        ok = EC_POINT_add(group.get(), r, r, table[size_t(w) * kHalf + d - 1].get(), ctx);
      } else if (d < 0) {
        ok = EC_POINT_copy(neg.get(), table[size_t(w) * kHalf - d - 1].get()) &&
             EC_POINT_invert(group.get(), neg.get(), ctx) &&
             EC_POINT_add(group.get(), r, r, neg.get(), ctx);
      }
    }
    OPENSSL_cleanse(le, sizeof le);
    return ok && carry == 0;
  }
};

// The data of a curve, made at its first use, with the fixed-base table when `fixed_base`; NULL
// for an unknown curve or when making it failed (the next call tries again).
const CurveData *curve_data(const std::string &oid, bool fixed_base) {
  static std::mutex mu;
  static std::unique_ptr<CurveData> made[sizeof kCurves / sizeof kCurves[0]];
  const CurveParams *cp = find_curve(oid);
  if (!cp) return nullptr;
  const size_t i = size_t(cp - kCurves);
  // Whoever gets the table has passed this lock after it was made: it is complete for them.
  std::lock_guard<std::mutex> lock(mu);
  if (!made[i]) {
    std::unique_ptr<CurveData> c(new CurveData);
    if (!c->make(*cp)) return nullptr;
    made[i] = std::move(c);
  }
  if (fixed_base && made[i]->table.empty() && !made[i]->make_table()) return nullptr;
  return made[i].get();
}

// Everything one operation needs: the curve's shared data and a BN_CTX of its own.
struct Curve {
  Ctx ctx;
  const CurveData *data = nullptr;
  const EC_GROUP *group = nullptr;
  const BIGNUM *q = nullptr;
  // `fixed_base`: the operation computes multiples of the generator (mul_base).
  bool init(const std::string &oid, bool fixed_base = false) {
    data = curve_data(oid, fixed_base);
    if (!data) return false;
    ctx.reset(BN_CTX_new());
    group = data->group.get();
    q = data->q;
    return ctx != nullptr;
  }
};

// Private value: 0 < d < q.
Bn load_private(const Curve &c, const uint8_t priv[32]) {
  Bn d = le_bn(priv, 32);
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), c.q) >= 0) return nullptr;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

// Public value X||Y (little-endian halves); a point on the curve, not at infinity.
Point load_public(const Curve &c, const uint8_t pub[64]) {
  Bn x = le_bn(pub, 32), y = le_bn(pub + 32, 32);
  Point pt(EC_POINT_new(c.group));
  if (!x || !y || !pt ||
      !EC_POINT_set_affine_coordinates(c.group, pt.get(), x.get(), y.get(), c.ctx.get()))
    return nullptr;
  return pt;
}

bool store_point(const Curve &c, const EC_POINT *pt, uint8_t out[64]) {
  Bn x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_is_at_infinity(c.group, pt) ||
      !EC_POINT_get_affine_coordinates(c.group, pt, x.get(), y.get(), c.ctx.get()))
    return false;
  return bn_le(x.get(), out, 32) && bn_le(y.get(), out + 32, 32);
}

// A number in [1, q-1].
Bn random_below(const BIGNUM *q) {
  Bn k(BN_new());
  if (!k) return nullptr;
  do {
    if (!BN_priv_rand_range(k.get(), q)) return nullptr;
  } while (BN_is_zero(k.get()));
  return k;
}

// The digest as the number e (little-endian bytes), reduced mod q; zero becomes one.
Bn digest_number(const Curve &c, const uint8_t digest[32]) {
  Bn e = le_bn(digest, 32);
  if (!e || !BN_nnmod(e.get(), e.get(), c.q, c.ctx.get())) return nullptr;
  if (BN_is_zero(e.get()) && !BN_one(e.get())) return nullptr;
  return e;
}

std::mutex g_nonce_mu;
Bytes g_fixed_nonce;

}  // namespace

bool curve_known(const std::string &oid) { return find_curve(oid) != nullptr; }

void set_fixed_nonce(const Bytes &k_le) {
  std::lock_guard<std::mutex> lock(g_nonce_mu);
  g_fixed_nonce = k_le;
}

bool gost2001_public(const std::string &curve_oid, const uint8_t priv[32], uint8_t pub[64]) {
  Curve c;
  if (!c.init(curve_oid, true)) return false;
  Bn d = load_private(c, priv);
  if (!d) return false;
  Point q(EC_POINT_new(c.group));
  return q && c.data->mul_base(q.get(), d.get(), c.ctx.get()) && store_point(c, q.get(), pub);
}

bool gost2001_keygen(const std::string &curve_oid, uint8_t priv[32], uint8_t pub[64]) {
  Curve c;
  if (!c.init(curve_oid)) return false;
  Bn d = random_below(c.q);
  if (!d || !bn_le(d.get(), priv, 32)) return false;
  return gost2001_public(curve_oid, priv, pub);
}

bool gost2001_sign(const std::string &curve_oid, const uint8_t priv[32], const uint8_t digest[32],
                   uint8_t sig[64]) {
  Curve c;
  if (!c.init(curve_oid, true)) return false;
  Bn d = load_private(c, priv);
  Bn e = digest_number(c, digest);
  if (!d || !e) return false;
  Bytes fixed;
  {
    std::lock_guard<std::mutex> lock(g_nonce_mu);
    fixed = g_fixed_nonce;
  }
  Point kp(EC_POINT_new(c.group));
  Bn r(BN_new()), s(BN_new()), t(BN_new());
  if (!kp || !r || !s || !t) return false;
  for (;;) {
    Bn k;
    if (!fixed.empty()) {
      if (fixed.size() != 32) return false;
      k = le_bn(fixed.data(), 32);
      if (!k || BN_is_zero(k.get()) || BN_cmp(k.get(), c.q) >= 0) return false;
    } else {
      k = random_below(c.q);
      if (!k) return false;
    }
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // C = kP, r = x_C mod q, s = (r*d + k*e) mod q.
    if (!c.data->mul_base(kp.get(), k.get(), c.ctx.get()) ||
        !EC_POINT_get_affine_coordinates(c.group, kp.get(), r.get(), nullptr, c.ctx.get()) ||
        !BN_nnmod(r.get(), r.get(), c.q, c.ctx.get()))
      return false;
    if (BN_is_zero(r.get())) {
      if (!fixed.empty()) return false;
      continue;
    }
    if (!BN_mod_mul(s.get(), r.get(), d.get(), c.q, c.ctx.get()) ||
        !BN_mod_mul(t.get(), k.get(), e.get(), c.q, c.ctx.get()) ||
        !BN_mod_add(s.get(), s.get(), t.get(), c.q, c.ctx.get()))
      return false;
    if (BN_is_zero(s.get())) {
      if (!fixed.empty()) return false;
      continue;
    }
    break;
  }
  // s then r, each 32 bytes big-endian.
  return BN_bn2binpad(s.get(), sig, 32) == 32 && BN_bn2binpad(r.get(), sig + 32, 32) == 32;
}

bool gost2001_verify(const std::string &curve_oid, const uint8_t pub[64], const uint8_t digest[32],
                     const uint8_t sig[64]) {
  Curve c;
  if (!c.init(curve_oid)) return false;
  Point q = load_public(c, pub);
  Bn e = digest_number(c, digest);
  Bn s(BN_bin2bn(sig, 32, nullptr)), r(BN_bin2bn(sig + 32, 32, nullptr));
  if (!q || !e || !s || !r) return false;
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), c.q) >= 0 ||
      BN_cmp(s.get(), c.q) >= 0)
    return false;
  // v = e^-1, z1 = s*v, z2 = -r*v (mod q); C = z1*P + z2*Q; valid when x_C mod q == r.
  Bn v(BN_mod_inverse(nullptr, e.get(), c.q, c.ctx.get()));
  Bn z1(BN_new()), z2(BN_new()), x(BN_new());
  Point pt(EC_POINT_new(c.group));
  if (!v || !z1 || !z2 || !x || !pt) return false;
  if (!BN_mod_mul(z1.get(), s.get(), v.get(), c.q, c.ctx.get()) ||
      !BN_mod_mul(z2.get(), r.get(), v.get(), c.q, c.ctx.get()) ||
      !BN_mod_sub(z2.get(), c.q, z2.get(), c.q, c.ctx.get()) ||
      !EC_POINT_mul(c.group, pt.get(), z1.get(), q.get(), z2.get(), c.ctx.get()))
    return false;
  if (EC_POINT_is_at_infinity(c.group, pt.get()) ||
      !EC_POINT_get_affine_coordinates(c.group, pt.get(), x.get(), nullptr, c.ctx.get()) ||
      !BN_nnmod(x.get(), x.get(), c.q, c.ctx.get()))
    return false;
  return BN_cmp(x.get(), r.get()) == 0;
}

bool vko2001(const std::string &curve_oid, const uint8_t priv[32], const uint8_t peer_pub[64],
             const uint8_t ukm[8], uint8_t kek[32]) {
  Curve c;
  if (!c.init(curve_oid)) return false;
  Bn d = load_private(c, priv);
  Point peer = load_public(c, peer_pub);
  Bn u = le_bn(ukm, 8);
  Bn t(BN_new());
  Point k(EC_POINT_new(c.group));
  if (!d || !peer || !u || !t || !k) return false;
  // K = (UKM * d mod q) * Q_peer (the cofactor is 1); KEK = GOST R 34.11-94 over X||Y, each
  // 32 bytes little-endian, with the CryptoPro hash parameters.
  if (BN_is_zero(u.get()) && !BN_one(u.get())) return false;
  if (!BN_mod_mul(t.get(), d.get(), u.get(), c.q, c.ctx.get())) return false;
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  if (!EC_POINT_mul(c.group, k.get(), nullptr, peer.get(), t.get(), c.ctx.get())) return false;
  uint8_t xy[64];
  if (!store_point(c, k.get(), xy)) return false;
  Gost94Hash h(sbox_hash_cryptopro());
  h.update(xy, 64);
  h.final(kek);
  OPENSSL_cleanse(xy, sizeof xy);
  return true;
}

bool random_bytes(uint8_t *out, size_t len) { return len == 0 || RAND_bytes(out, int(len)) == 1; }

}  // namespace gostprim
