/*
 * gostcard: key encodings. The GOST R 34.10-2001 method (NID 811) turns a SubjectPublicKeyInfo
 * into an engine key and back, compares and prints keys and fills the algorithm identifiers of
 * PKCS#7 and CMS signer and recipient records; private keys never leave the token, so private-key
 * encoding and decoding are refused. The GOST 28147-89 MAC method (NID 815) frees MAC keys and
 * names their digest.
 */
#include <string.h>

#include <memory>

#include <openssl/cms.h>
#include <openssl/pkcs7.h>

#include "gost_keys.h"
#include "gost_p11.h"
#include "platform/ossl_ptr.h"

namespace {

/* ------------------------------------------------------------------------------------------ */
/* Algorithm parameters: SEQUENCE { sign OID, hash OID [, cipher OID] }                        */

/* DER of the parameters of a key: the OIDs of its parameter sets in a SEQUENCE. Length, or 0. */
int i2d_PKEY_GOST_PARAMS(int sign_nid, int hash_nid, unsigned char **out)
{
    // Both parameter sets must map to a known OID with encoded content; otherwise the result is 0
    // and *out is left untouched.
    const ASN1_OBJECT *sign = OBJ_nid2obj(sign_nid);
    const ASN1_OBJECT *hash = OBJ_nid2obj(hash_nid);
    if (sign == NULL || hash == NULL || OBJ_length(sign) == 0 || OBJ_length(hash) == 0)
        return 0;
    // The first pass, with no output pointer, only measures each OID's full DER (tag, length and
    // content), so the buffer can be sized exactly.
    int sign_len = i2d_ASN1_OBJECT(sign, NULL);
    int hash_len = i2d_ASN1_OBJECT(hash, NULL);
    if (sign_len <= 0 || hash_len <= 0)
        return 0;
    int content = sign_len + hash_len;
    // ASN1_object_size adds the SEQUENCE tag and length octets to the content. For example, two
    // 9-byte OIDs give content 18 and total 20.
    int total = ASN1_object_size(1, content, V_ASN1_SEQUENCE);
    if (total <= 0)
        return 0;
    // The caller owns this buffer once it is returned. encode_gost_algor_params hands it to an
    // ASN1_STRING with set0.
    unsigned char *buf = (unsigned char *)OPENSSL_malloc(total);
    if (buf == NULL)
        return 0;
    unsigned char *p = buf;
    // The header is written first and advances p. The two OID encodings then fill the rest, ending
    // exactly at buf + total.
    ASN1_put_object(&p, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    i2d_ASN1_OBJECT(sign, &p);
    i2d_ASN1_OBJECT(hash, &p);
    *out = buf;
    return total;
}

/* Reads the parameters from their whole DER: a SEQUENCE holding two or three OIDs and nothing
 * else. 1 with both NIDs (0 for an OID OpenSSL does not know), 0 when the DER is malformed. */
int d2i_PKEY_GOST_PARAMS(const unsigned char *der, long der_len, int *sign_nid, int *hash_nid)
{
    const unsigned char *p = der;
    long len = 0;
    int tag = 0, xclass = 0;
    // A set 0x80 bit means a parse error. Requiring exactly V_ASN1_CONSTRUCTED also rejects
    // indefinite-length encodings, and the end check rejects trailing bytes after the SEQUENCE.
    int r = ASN1_get_object(&p, &len, &tag, &xclass, der_len);
    if ((r & 0x80) || r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
        xclass != V_ASN1_UNIVERSAL || p + len != der + der_len)
        return 0;
    const unsigned char *end = p + len;
    int nids[3] = {0, 0, 0};
    int count = 0;
    // OIDs are decoded one after another until the SEQUENCE content is used up. A fourth element,
    // or any element that is not an OID, makes the whole DER malformed.
    while (p < end) {
        if (count == 3)
            return 0;
        ASN1_OBJECT *obj = d2i_ASN1_OBJECT(NULL, &p, end - p);
        if (obj == NULL)
            return 0;
        // An unknown OID is stored as NID_undef rather than rejected here, so the caller can log
        // it separately. A third (cipher) OID is read but never returned.
        nids[count++] = OBJ_obj2nid(obj);
        ASN1_OBJECT_free(obj);
    }
    // Fewer than two OIDs is rejected. The p != end check catches a decoder that stepped past the
    // content.
    if (count < 2 || p != end)
        return 0;
    *sign_nid = nids[0];
    *hash_nid = nids[1];
    return 1;
}

/* Owning handles of what the encodings make; a key's data is wiped when it is released. */
using asn1_string_ptr = platform::owned<ASN1_STRING, ASN1_STRING_free>;
using octet_string_ptr = platform::owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
// Wipes the whole structure before freeing it, so a half-built key leaves no data behind on any
// failed path.
struct key_data_free {
    void operator()(PKEY_GOST *data) const
    {
        OPENSSL_clear_free(data, sizeof(*data));
    }
};
using key_data_ptr = std::unique_ptr<PKEY_GOST, key_data_free>;

bool is_gost01_paramset(int nid)
{
    // Any NID numerically between the two bounds, inclusive, counts as a GOST R 34.10-2001
    // parameter set.
    return nid >= NID_id_GostR3410_2001_TestParamSet &&
           nid <= NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet;
}

/* Instance of a key for the encodings; whatever is missing is printed. */
gost_engine_ctx *ctx_of_key(const EVP_PKEY *pkey)
{
    // Each caller treats a NULL context as failure. Only this function prints the reason.
    if (pkey == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    ENGINE *e = gost_pkey_engine(pkey);
    // A key without an engine, or an engine without instance data, gives NULL.
    gost_engine_ctx *ctx = e != NULL ? gost_get_ctx(e) : NULL;
    if (ctx == NULL)
        gost_print("ENGINE_get_ex_data failed\n");
    return ctx;
}

} // namespace

namespace {

// Returns a new SEQUENCE-typed string holding the DER of {sign OID, hash OID}, or NULL. The caller
// owns the result. The params handle frees it on every early return.
ASN1_STRING *encode_gost_algor_params(const EVP_PKEY *key)
{
    gost_engine_ctx *ctx = ctx_of_key(key);
    if (ctx == NULL)
        return NULL;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    const PKEY_GOST *data = gost_pkey_data(key);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed.");
        return NULL;
    }
    /* The string of an X509_ALGOR parameter of type SEQUENCE carries the whole DER. */
    asn1_string_ptr params(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    if (!params) {
        GOST_LOG_ERROR(ctx, "ASN1_STRING_new failed.");
        return NULL;
    }
    // Unknown NIDs are caught here so they get their own log record before encoding is attempted.
    if (OBJ_nid2obj(data->sign_nid) == NULL || OBJ_nid2obj(data->hash_nid) == NULL) {
        GOST_LOG_ERROR(ctx, "OBJ_nid2obj failed.");
        return NULL;
    }
    unsigned char *der = NULL;
    int len = i2d_PKEY_GOST_PARAMS(data->sign_nid, data->hash_nid, &der);
    if (len <= 0) {
        GOST_LOG_ERROR(ctx, "i2d_PKEY_GOST_PARAMS failed - %d.", len);
        return NULL;
    }
    // The string takes over the buffer from i2d_PKEY_GOST_PARAMS, so der is not freed separately.
    ASN1_STRING_set0(params.get(), der, len);
    outcome.pass();
    return params.release();
}

// Unlike the OpenSSL callbacks around it, this returns 0 on success and -1 on failure. The key is
// written only after every check has passed, so a failed decode leaves it unchanged.
int decode_gost_algor_params(gost_engine_ctx *ctx, PKEY_GOST *key, const X509_ALGOR *alg)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return -1;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (key == NULL || alg == NULL) {
        GOST_LOG_ERROR(ctx, "Bad input");
        return -1;
    }
    int ptype = V_ASN1_UNDEF;
    const void *pval = NULL;
    // Only the parameter type and value are read; the algorithm OID is not checked here.
    X509_ALGOR_get0(NULL, &ptype, &pval, alg);
    if (ptype != V_ASN1_SEQUENCE || pval == NULL) {
        GOST_LOG_ERROR(ctx, "X509_ALGOR_get0 failed.");
        return -1;
    }
    // For a SEQUENCE parameter, the string holds the complete DER, including the SEQUENCE header,
    // which is what the parser expects.
    const ASN1_STRING *seq = (const ASN1_STRING *)pval;
    int sign_nid = 0, hash_nid = 0;
    if (!d2i_PKEY_GOST_PARAMS(ASN1_STRING_get0_data(seq), ASN1_STRING_length(seq), &sign_nid,
                              &hash_nid)) {
        GOST_LOG_ERROR(ctx, "d2i_PKEY_GOST_PARAMS failed.");
        return -1;
    }
    if (sign_nid == NID_undef || hash_nid == NID_undef) {
        GOST_LOG_ERROR(ctx, "OBJ_obj2nid failed.");
        return -1;
    }
    /* Only the GOST R 34.10-2001 parameter sets describe a key of this type. */
    if (!is_gost01_paramset(sign_nid)) {
        GOST_LOG_ERROR(ctx, "Unsupported parameter set - %s.", OBJ_nid2sn(sign_nid));
        return -1;
    }
    key->sign_nid = sign_nid;
    key->hash_nid = hash_nid;
    outcome.pass();
    return 0;
}

// Returns the length of a DER OCTET STRING holding the public value. With *out NULL on entry, i2d
// allocates the buffer and the caller must free it. For 64 bytes this is tag, one length byte and
// 64 bytes, so 66.
int encode_public_key_value(gost_engine_ctx *ctx, const EVP_PKEY *key, unsigned char **out)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return -1;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (key == NULL || out == NULL) {
        GOST_LOG_ERROR(ctx, "Bad input");
        return -1;
    }
    const PKEY_GOST *data = gost_pkey_data(key);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed.");
        return -1;
    }
    octet_string_ptr octet(ASN1_OCTET_STRING_new());
    if (!octet) {
        GOST_LOG_ERROR(ctx, "ASN1_OCTET_STRING_new failed.");
        return -1;
    }
    // ASN1_STRING_set copies the bytes, so the key's data is not shared with the temporary string.
    int r = ASN1_STRING_set(octet.get(), data->pub_key_value, GOST_PUB_KEY_LEN);
    if (r != 1) {
        GOST_LOG_ERROR(ctx, "ASN1_STRING_set failed - %d", r);
        return -1;
    }
    int len = i2d_ASN1_OCTET_STRING(octet.get(), out);
    if (len <= 0) {
        GOST_LOG_ERROR(ctx, "i2d_ASN1_OCTET_STRING failed - %d", len);
        return -1;
    }
    outcome.pass();
    return len;
}

/* ------------------------------------------------------------------------------------------ */
/* NID 811                                                                                     */

int pub_encode_gost01(X509_PUBKEY *pub, const EVP_PKEY *pk)
{
    gost_engine_ctx *ctx = ctx_of_key(pk);
    if (ctx == NULL || pub == NULL)
        return 0;
    GOST_LOG_INFO(ctx, "pub_encode_gost01 STARTED");
    gost_outcome outcome(ctx, GOST_HERE, "pub_encode_gost01 PASSED", "pub_encode_gost01 FAILED");
    // The algorithm OID comes from the key's type id, not from its parameters.
    ASN1_OBJECT *algobj = OBJ_nid2obj(EVP_PKEY_get_id(pk));
    if (algobj == NULL) {
        GOST_LOG_ERROR(ctx, "OBJ_nid2obj failed.");
        return 0;
    }
    asn1_string_ptr params(encode_gost_algor_params(pk));
    if (!params) {
        GOST_LOG_ERROR(ctx, "encode_gost_algor_params failed");
        return 0;
    }
    unsigned char *der = NULL;
    int penc_len = encode_public_key_value(ctx, pk, &der);
    // The buffer is put under a handle before its length is checked, so it is freed on every
    // failing path.
    platform::ossl_bytes_ptr penc(der);
    if (penc_len <= 0)
        return 0;
    // X509_PUBKEY_set0_param takes ownership only on success. On failure, both handles still free
    // their contents.
    if (!X509_PUBKEY_set0_param(pub, algobj, V_ASN1_SEQUENCE, params.get(), penc.get(), penc_len))
        return 0;
    /* The public key owns both now. */
    params.release();
    penc.release();
    return outcome.pass();
}

int pub_decode_gost01(EVP_PKEY *pk, const X509_PUBKEY *pub)
{
    if (pk == NULL || pub == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    /* OpenSSL put the instance whose encoding decodes the key into the key. */
    ENGINE *e = EVP_PKEY_get0_engine(pk);
    // When the key carries no usable engine, the engine that registered this key's ASN.1 method is
    // looked up instead.
    if (gost_get_ctx(e) == NULL)
        e = gost_engine_by_ameth(EVP_PKEY_get0_asn1(pk));
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL) {
        gost_print("ENGINE_get_ex_data failed\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    // Zero-filled, so cka_id stays NULL and its length 0 for a key decoded from a certificate.
    key_data_ptr data((PKEY_GOST *)OPENSSL_zalloc(sizeof(PKEY_GOST)));
    if (!data) {
        GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed.");
        return 0;
    }
    ASN1_OBJECT *palgobj = NULL;
    const unsigned char *pubkey_buf = NULL;
    int pub_len = 0;
    X509_ALGOR *palg = NULL;
    // The returned pointers point into pub and are not owned here.
    if (!X509_PUBKEY_get0_param(&palgobj, &pubkey_buf, &pub_len, &palg, pub)) {
        GOST_LOG_ERROR(ctx, "X509_PUBKEY_get0_param failed.");
        return 0;
    }
    if (decode_gost_algor_params(ctx, data.get(), palg) != 0) {
        GOST_LOG_ERROR(ctx, "decode_gost_algor_params failed.");
        return 0;
    }
    const unsigned char *p = pubkey_buf;
    // The key bits of the SubjectPublicKeyInfo must themselves be a DER OCTET STRING.
    octet_string_ptr octet(d2i_ASN1_OCTET_STRING(NULL, &p, pub_len));
    if (!octet) {
        GOST_LOG_ERROR(ctx, "d2i_ASN1_OCTET_STRING failed.");
        return 0;
    }
    if (ASN1_STRING_length(octet.get()) != GOST_PUB_KEY_LEN) {
        /* A public value is exactly 64 bytes; anything else is not a key of this type. */
        GOST_LOG_ERROR(ctx, "Wrong public key length - %d.", ASN1_STRING_length(octet.get()));
        GOST_LOG_ERROR(ctx, "d2i_ASN1_OCTET_STRING failed.");
        return 0;
    }
    memcpy(data->pub_key_value, ASN1_STRING_get0_data(octet.get()), GOST_PUB_KEY_LEN);
    // Marks the key as public-only. print_gost_01 then reports its private part as undefined.
    data->token_key = 0;
    data->engine = e;
    // The key holds its own engine reference, which gost01_key_free drops. A failed assign takes
    // the reference back.
    ENGINE_up_ref(e);
    // The key type comes from the algorithm OID that was read, so any OID this method was
    // registered for is kept as decoded.
    if (EVP_PKEY_assign(pk, OBJ_obj2nid(palgobj), data.get()) != 1) {
        ENGINE_free(e);
        data->engine = NULL;
        GOST_LOG_ERROR(ctx, "EVP_PKEY_assign failed.");
        return 0;
    }
    data.release(); /* the key owns it now */
    return outcome.pass();
}

/* Both keys' data for a comparison; 0 with the record when either has none. */
int both_keys(const EVP_PKEY *a, const EVP_PKEY *b, const PKEY_GOST **da, const PKEY_GOST **db)
{
    // Only a's engine is used, and only for logging; b just has to carry GOST data.
    if (a == NULL || b == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ctx = ctx_of_key(a);
    if (ctx == NULL)
        return 0;
    *da = gost_pkey_data(a);
    *db = gost_pkey_data(b);
    if (*da == NULL || *db == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed.");
        return 0;
    }
    return 1;
}

// Only the signature parameter set is compared, so keys that differ in hash OID still count as
// equal. Errors also return 0, the same as a mismatch.
int param_cmp_gost01(const EVP_PKEY *a, const EVP_PKEY *b)
{
    const PKEY_GOST *da = NULL, *db = NULL;
    if (!both_keys(a, b, &da, &db))
        return 0;
    return da->sign_nid == db->sign_nid ? 1 : 0;
}

// Equal only when all 64 public bytes match. Neither the key ID nor the parameters take part.
int pub_cmp_gost01(const EVP_PKEY *a, const EVP_PKEY *b)
{
    const PKEY_GOST *da = NULL, *db = NULL;
    if (!both_keys(a, b, &da, &db))
        return 0;
    return memcmp(da->pub_key_value, db->pub_key_value, GOST_PUB_KEY_LEN) == 0 ? 1 : 0;
}

// Prints two hex digits per byte, with a space after every 4th byte and a new indented line after
// every 16th. A 64-byte value gives four lines of four 8-digit groups, followed by one empty
// indented line. Returns 1 only when every write succeeded.
int print_hex_block(BIO *out, const char *title, int indent, const unsigned char *bytes,
                    size_t count)
{
    if (BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "%s:\n", title) <= 0 ||
        BIO_indent(out, indent + 1, 128) <= 0)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        if (BIO_printf(out, "%02X", bytes[i]) <= 0)
            return 0;
        if ((i + 1) % 16 == 0) {
            if (BIO_printf(out, "\n") <= 0 || BIO_indent(out, indent + 1, 128) <= 0)
                return 0;
        } else if ((i + 1) % 4 == 0) {
            if (BIO_printf(out, " ") <= 0)
                return 0;
        }
    }
    return BIO_printf(out, "\n") > 0;
}

/* kind: 0 parameters, 1 public key, 2 private key. */
int print_gost_01(BIO *out, const EVP_PKEY *pkey, int indent, int kind)
{
    if (out == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ctx = ctx_of_key(pkey);
    if (ctx == NULL)
        return 0;
    const PKEY_GOST *data = gost_pkey_data(pkey);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed.");
        return 0;
    }
    // For a key not held on the token, the private printout writes "undefined" and fails. A token
    // key also falls through into the public block below, because 2 >= 1.
    if (kind == 2) {
        if (BIO_indent(out, indent, 128) <= 0) {
            GOST_LOG_ERROR(ctx, "BIO_indent failed.");
            return 0;
        }
        BIO_printf(out, "Private key: ");
        if (!data->token_key) {
            BIO_printf(out, "undefined \n");
            return 0;
        }
        print_hex_block(out, "Public key value", indent + 1, data->pub_key_value, GOST_PUB_KEY_LEN);
        print_hex_block(out, "ID value", indent + 1, data->cka_id, (size_t)data->cka_id_len);
    }
    if (kind >= 1) {
        if (BIO_indent(out, indent, 128) <= 0) {
            GOST_LOG_ERROR(ctx, "BIO_indent failed.");
            return 0;
        }
        BIO_printf(out, "Public key: \n");
        print_hex_block(out, "Public key value", indent + 1, data->pub_key_value, GOST_PUB_KEY_LEN);
        print_hex_block(out, "ID value", indent + 1, data->cka_id, (size_t)data->cka_id_len);
    }
    // Every kind ends with the parameter OIDs. Unknown NIDs print as empty names.
    const char *sign_name = OBJ_nid2ln(data->sign_nid);
    const char *hash_name = OBJ_nid2ln(data->hash_nid);
    if (BIO_indent(out, indent + 1, 128) <= 0) {
        GOST_LOG_ERROR(ctx, "BIO_indent failed.");
        return 0;
    }
    BIO_printf(out, "Sign OID: %s\n", sign_name != NULL ? sign_name : "");
    if (BIO_indent(out, indent + 1, 128) <= 0) {
        GOST_LOG_ERROR(ctx, "BIO_indent failed.");
        return 0;
    }
    BIO_printf(out, "Hash OID: %s\n", hash_name != NULL ? hash_name : "");
    return 1;
}

int print_gost01_params(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx)
{
    return print_gost_01(out, pkey, indent, 0);
}

int print_gost01_public(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx)
{
    return print_gost_01(out, pkey, indent, 1);
}

int print_gost01_private(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx)
{
    return print_gost_01(out, pkey, indent, 2);
}

/* Private keys stay on the token: their encoding and decoding fail. */
int priv_decode_gost01(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8)
{
    return 0;
}

int priv_encode_gost01(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pk)
{
    return 0;
}

/* Parameters travel inside the public key. */
int param_decode_gost01(EVP_PKEY *pkey, const unsigned char **pder, int derlen)
{
    // Reports success without reading anything; the parameters are taken from the public key
    // instead.
    return 1;
}

/* Nothing of its own to encode: writes nothing and says so. */
int param_encode_gost01(const EVP_PKEY *pkey, unsigned char **pder)
{
    // Returning 0 means no parameter bytes are produced.
    return 0;
}

// Returning 0 means parameters are never reported missing, since every decoded key gets them from
// its public key.
int param_missing_gost01(const EVP_PKEY *pk)
{
    return 0;
}

int param_copy_gost01(EVP_PKEY *to, const EVP_PKEY *from)
{
    return 0;
}

// EVP_PKEY_get_size reports this value, which callers use to size signature buffers.
int gost01_key_size(const EVP_PKEY *pk)
{
    return GOST_SIGNATURE_LEN;
}

int gost01_key_bits(const EVP_PKEY *pk)
{
    // Fixed at 256 for every key, whatever its parameter set.
    return 256;
}

// The digest algorithm is always GOST R 34.11-94 with NULL parameters. The signature algorithm
// uses the key's own OID, also with NULL parameters. The digest record is filled even when the key
// type is undefined and -1 is returned.
int set_sig_algs(EVP_PKEY *pkey, X509_ALGOR *digest, X509_ALGOR *sig)
{
    if (digest != NULL)
        X509_ALGOR_set0(digest, OBJ_nid2obj(NID_id_GostR3411_94), V_ASN1_NULL, NULL);
    int nid = EVP_PKEY_get_id(pkey);
    if (nid == NID_undef)
        return -1;
    if (sig != NULL)
        X509_ALGOR_set0(sig, OBJ_nid2obj(nid), V_ASN1_NULL, NULL);
    return 1;
}

// On success, the recipient's algorithm record owns the encoded parameters. On every failure they
// are freed here.
int set_encrypt_alg(EVP_PKEY *pkey, X509_ALGOR *alg)
{
    ASN1_STRING *params = encode_gost_algor_params(pkey);
    if (params == NULL)
        return -1;
    if (alg == NULL ||
        !X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_PKEY_get_id(pkey)), V_ASN1_SEQUENCE, params)) {
        ASN1_STRING_free(params);
        return -1;
    }
    return 1;
}

// Returns -2 for operations it does not handle. For the default digest it returns 2, which tells
// OpenSSL the digest is mandatory rather than a suggestion.
int gost01_asn1_ctrl(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    if (pkey == NULL) {
        gost_print("Bad input\n");
        return -2;
    }
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        if (arg2 == NULL)
            return -2;
        *(int *)arg2 = NID_id_GostR3411_94;
        return 2;
    }
    if (op != ASN1_PKEY_CTRL_PKCS7_SIGN && op != ASN1_PKEY_CTRL_PKCS7_ENCRYPT &&
        op != ASN1_PKEY_CTRL_CMS_SIGN && op != ASN1_PKEY_CTRL_CMS_ENVELOPE)
        return -2;
    // A nonzero arg1 or a missing record returns 1 without touching anything.
    if (arg1 != 0 || arg2 == NULL)
        return 1; /* verification and decryption: nothing to fill */
    X509_ALGOR *alg1 = NULL, *alg2 = NULL;
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        PKCS7_SIGNER_INFO_get0_algs((PKCS7_SIGNER_INFO *)arg2, NULL, &alg1, &alg2);
        return set_sig_algs(pkey, alg1, alg2);
    case ASN1_PKEY_CTRL_CMS_SIGN:
        CMS_SignerInfo_get0_algs((CMS_SignerInfo *)arg2, NULL, NULL, &alg1, &alg2);
        return set_sig_algs(pkey, alg1, alg2);
    case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
        PKCS7_RECIP_INFO_get0_alg((PKCS7_RECIP_INFO *)arg2, &alg1);
        return set_encrypt_alg(pkey, alg1);
    case ASN1_PKEY_CTRL_CMS_ENVELOPE:
        CMS_RecipientInfo_ktri_get0_algs((CMS_RecipientInfo *)arg2, NULL, NULL, &alg1);
        return set_encrypt_alg(pkey, alg1);
    default:
        return -2;
    }
}

void gost01_key_free(EVP_PKEY *key)
{
    // The ID buffer is freed before the structure that points to it is wiped.
    PKEY_GOST *data = gost_pkey_data(key);
    if (data == NULL)
        return;
    OPENSSL_free(data->cka_id);
    data->cka_id = NULL;
    data->cka_id_len = 0;
    // The engine pointer is saved first, because the wipe below clears the field that holds it.
    ENGINE *e = data->engine;
    OPENSSL_clear_free(data, sizeof(*data));
    /* The key's own reference to its instance goes last. */
    if (e != NULL)
        ENGINE_free(e);
}

/* ------------------------------------------------------------------------------------------ */
/* NID 815                                                                                     */

void gost_mac_key_free(EVP_PKEY *key)
{
    // Only keys of the MAC type are freed, and always with the fixed MAC key length.
    if (key == NULL || EVP_PKEY_get_id(key) != NID_id_Gost28147_89_MAC)
        return;
    void *mac_key = EVP_PKEY_get0(key);
    if (mac_key != NULL)
        OPENSSL_clear_free(mac_key, GOST_MAC_KEY_LEN);
}

int gost_mac_asn1_ctrl(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    // A MAC key names its own MAC algorithm as its mandatory digest. Every other operation returns
    // -2.
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID && arg2 != NULL) {
        *(int *)arg2 = NID_id_Gost28147_89_MAC;
        return 2;
    }
    return -2;
}

} // namespace

// The method is created with ASN1_PKEY_SIGPARAM_NULL, so signature algorithm identifiers carry
// NULL parameters. The caller owns *ameth. Any other NID still gets a bare method and a result of
// 1.
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr, const char *info)
{
    if (ameth == NULL)
        return 0;
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pemstr, info);
    if (*ameth == NULL)
        return 0;
    EVP_PKEY_ASN1_METHOD *m = *ameth;
    switch (nid) {
    case NID_id_GostR3410_2001:
        EVP_PKEY_asn1_set_free(m, gost01_key_free);
        EVP_PKEY_asn1_set_private(m, priv_decode_gost01, priv_encode_gost01, print_gost01_private);
        EVP_PKEY_asn1_set_param(m, param_decode_gost01, param_encode_gost01, param_missing_gost01,
                                param_copy_gost01, param_cmp_gost01, print_gost01_params);
        EVP_PKEY_asn1_set_public(m, pub_decode_gost01, pub_encode_gost01, pub_cmp_gost01,
                                 print_gost01_public, gost01_key_size, gost01_key_bits);
        EVP_PKEY_asn1_set_ctrl(m, gost01_asn1_ctrl);
        break;
    case NID_id_Gost28147_89_MAC:
        EVP_PKEY_asn1_set_free(m, gost_mac_key_free);
        EVP_PKEY_asn1_set_ctrl(m, gost_mac_asn1_ctrl);
        break;
    default:
        break;
    }
    return 1;
}
