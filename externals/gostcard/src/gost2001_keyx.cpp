/*
 * gostcard: GOST R 34.10-2001 key transport on the token.
 *
 * A 32-byte GOST 28147-89 session key is wrapped (CKM_GOST28147_KEY_WRAP) under a key-encryption
 * key that both sides derive with VKO GOST R 34.10-2001 (CKM_GOSTR3410_DERIVE, RFC 4357) from one
 * side's private key, the other side's public value and an 8-byte UKM, and travels as the 167-byte
 * GostR3410-KeyTransport structure of RFC 4490 (the transport blob). Key agreement, wrapping,
 * unwrapping and ephemeral key pairs are all token work; the key-encryption key never leaves the
 * token, and no key, session key or key-encryption key is written to the log.
 *
 * Encryption has two variants, chosen by the context's not-TLS flag (PEER_KEY_NOT_TLS):
 * - non-TLS (data encryption): wraps the session key that CIPHER_CTRL_SESSION_KEY drew into the
 *   context, under plain VKO (CKD_NULL), from the peer key pair given with
 *   EVP_PKEY_derive_set_peer or else from an ephemeral pair;
 * - TLS: wraps the caller's 32 input bytes under VKO diversified with the UKM
 *   (CKD_CPDIVERSIFY_KDF, RFC 4357's CryptoPro key wrap) from an ephemeral pair, with the UKM the
 *   caller set on the context.
 * Decryption always derives with CKD_NULL and leaves the unwrapped key in the context's sess_key.
 */
#include <string.h>

#include <openssl/rand.h>

#include "gost_keys.h"
#include "gost_p11.h"
#include "platform/pkcs11_gost.h"

namespace {

#define GOST_BLOB_LEN 167
#define GOST_WRAPPED_LEN 36     /* encrypted key (32) then MAC (4) */
#define GOST_PARAMSET_DER_LEN 9 /* DER of each GOST R 34.10-2001 parameter-set OID */

/* Offsets of the variable fields of the transport blob. */
#define BLOB_ENC_KEY 7
#define BLOB_MAC 41
#define BLOB_PARAMSET 70
#define BLOB_PUB_KEY 93
#define BLOB_UKM 159

/* clang-format off */
/* The transport blob with its fixed bytes; the variable fields are zero here. */
const unsigned char blob_template[GOST_BLOB_LEN] = {
    0x30, 0x81, 0xA4,                                     /* 0: GostR3410-KeyTransport */
    0x30, 0x28,                                           /* 3: Gost28147-89-EncryptedKey */
    0x04, 0x20,                                           /* 5: encryptedKey */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /* 7 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /*   */
    0x04, 0x04,                                           /* 39: macKey */
    0, 0, 0, 0,                                           /* 41 */
    0xA0, 0x78,                                           /* 45: transportParameters */
    0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01, /* 47: encryptionParamSet */
    0xA0, 0x63,                                           /* 56: ephemeralPublicKey */
    0x30, 0x1C,                                           /* 58: AlgorithmIdentifier */
    0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13,       /* 60: id-GostR3410-2001 */
    0x30, 0x12,                                           /* 68: key parameters */
    0, 0, 0, 0, 0, 0, 0, 0, 0,                            /* 70: public-key parameter set */
    0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01, /* 79: digest parameter set */
    0x03, 0x43, 0x00,                                     /* 88: BIT STRING */
    0x04, 0x40,                                           /* 91: OCTET STRING */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /* 93: public value */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /*   */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /*   */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /*   */
    0x04, 0x08,                                           /* 157: ukm */
    0, 0, 0, 0, 0, 0, 0, 0,                               /* 159 */
};
/* clang-format on */

/* Whether offset `i` of the blob is a fixed byte of the template. */
int blob_fixed_byte(size_t i)
{
    struct field {
        size_t offset, len;
    };
    static const field variable[] = {{BLOB_ENC_KEY, 32},
                                     {BLOB_MAC, 4},
                                     {BLOB_PARAMSET, GOST_PARAMSET_DER_LEN},
                                     {BLOB_PUB_KEY, GOST_PUB_KEY_LEN},
                                     {BLOB_UKM, GOST_UKM_LEN}};
    for (const field &f : variable) {
        if (i >= f.offset && i < f.offset + f.len)
            return 0;
    }
    return 1;
}

/* The pieces of a transport blob. */
struct transport_fields {
    unsigned char wrapped[GOST_WRAPPED_LEN]; /* encrypted key, then MAC */
    unsigned char pub_key[GOST_PUB_KEY_LEN];
    unsigned char ukm[GOST_UKM_LEN];
};

int create_transport_key_blob(unsigned char *out, size_t *out_len, const unsigned char *enc_key,
                              const unsigned char *mac, const unsigned char *pub_key,
                              const unsigned char *paramset_der, const unsigned char *ukm)
{
    if (out == NULL || out_len == NULL || enc_key == NULL || mac == NULL || pub_key == NULL ||
        paramset_der == NULL || ukm == NULL || *out_len < GOST_BLOB_LEN) {
        gost_print("Bad input\n");
        return 0;
    }
    memcpy(out, blob_template, GOST_BLOB_LEN);
    memcpy(out + BLOB_ENC_KEY, enc_key, 32);
    memcpy(out + BLOB_MAC, mac, 4);
    memcpy(out + BLOB_PARAMSET, paramset_der, GOST_PARAMSET_DER_LEN);
    memcpy(out + BLOB_PUB_KEY, pub_key, GOST_PUB_KEY_LEN);
    memcpy(out + BLOB_UKM, ukm, GOST_UKM_LEN);
    *out_len = GOST_BLOB_LEN;
    return 1;
}

/* Takes the fields out of a blob after checking its length, every fixed byte of its layout and
 * the form of its parameter-set OID (tag 06, seven content bytes). 1, or 0 for anything else. */
int parse_transport_key_blob(const unsigned char *blob, size_t blob_len, transport_fields *fields)
{
    if (blob == NULL || blob_len != GOST_BLOB_LEN || fields == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    for (size_t i = 0; i < GOST_BLOB_LEN; ++i) {
        if (blob_fixed_byte(i) && blob[i] != blob_template[i]) {
            gost_print("Bad input\n");
            return 0;
        }
    }
    if (blob[BLOB_PARAMSET] != 0x06 || blob[BLOB_PARAMSET + 1] != GOST_PARAMSET_DER_LEN - 2) {
        gost_print("Bad input\n");
        return 0;
    }
    memcpy(fields->wrapped, blob + BLOB_ENC_KEY, 32);
    memcpy(fields->wrapped + 32, blob + BLOB_MAC, 4);
    memcpy(fields->pub_key, blob + BLOB_PUB_KEY, GOST_PUB_KEY_LEN);
    memcpy(fields->ukm, blob + BLOB_UKM, GOST_UKM_LEN);
    return 1;
}

/* A session secret key holding the 32 key bytes (CKA_GOST28147_PARAMS = cipher_params). */
int gost_keyx_set_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, const unsigned char *key,
                      CK_OBJECT_HANDLE *handle)
{
    return gost_make_cipher_key(ctx, session, key, handle, GOST_HERE);
}

/* Destroys an object of a session; a failure is written on behalf of `func`. 1 or 0. */
int destroy_object(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   const char *func)
{
    CK_RV rv = ctx->func_list->C_DestroyObject(session, object);
    if (rv == CKR_OK)
        return 1;
    GOST_LOG_CKR_AS(ctx, func, "C_DestroyObject", rv);
    return 0;
}

/* An ephemeral key pair of the parameter set `nid` in `session` (both halves session objects
 * with the ID "tls_efemeral"), with the DER of the parameter-set OID in `paramset_der` (room for
 * GOST_OBJ_BUF_LEN bytes, length in *paramset_len). 1, or 0 with nothing left behind. */
int create_efemaral_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *pub,
                        CK_OBJECT_HANDLE *priv, unsigned char *paramset_der, int *paramset_len,
                        int nid)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (session == CK_INVALID_HANDLE || pub == NULL || priv == NULL || paramset_der == NULL ||
        paramset_len == NULL || nid == NID_undef) {
        GOST_LOG_ERROR(ctx, "Bad input");
        return 0;
    }
    *pub = CK_INVALID_HANDLE;
    *priv = CK_INVALID_HANDLE;
    *paramset_len = OBJ_nid2der_buf(ctx, nid, paramset_der, GOST_OBJ_BUF_LEN);
    if (*paramset_len <= 0) {
        GOST_LOG_ERROR(ctx, "OBJ_nid2der_buf failed");
        return 0;
    }
    static const char efemeral_id[] = "tls_efemeral";
    CK_ATTRIBUTE tmpl[] = {
        {CKA_ID, (void *)efemeral_id, sizeof(efemeral_id) - 1},
        {CKA_GOSTR3410_PARAMS, paramset_der, (CK_ULONG)*paramset_len},
    };
    CK_ATTRIBUTE priv_tmpl[] = {tmpl[0], tmpl[1]};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, NULL, 0};
    CK_RV rv =
        ctx->func_list->C_GenerateKeyPair(session, &mechanism, tmpl, 2, priv_tmpl, 2, pub, priv);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GenerateKeyPair", rv);
        if (*priv != CK_INVALID_HANDLE)
            destroy_object(ctx, session, *priv, __func__);
        if (*pub != CK_INVALID_HANDLE)
            destroy_object(ctx, session, *pub, __func__);
        *pub = CK_INVALID_HANDLE;
        *priv = CK_INVALID_HANDLE;
        return 0;
    }
    return outcome.pass();
}

/* The key-encryption key: VKO of the private key `priv` with the other side's public value and
 * the UKM, plain (`kdf` 1: CKD_NULL) or diversified (any other value: CKD_CPDIVERSIFY_KDF). */
int create_dh_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE priv,
                  const unsigned char *peer_pub, CK_OBJECT_HANDLE *out, const unsigned char *ukm,
                  int kdf)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (session == CK_INVALID_HANDLE || priv == CK_INVALID_HANDLE || peer_pub == NULL ||
        out == NULL || ukm == NULL) {
        GOST_LOG_ERROR(ctx, "Bad input");
        return 0;
    }
    CK_GOSTR3410_DERIVE_PARAMS params = {kdf == 1 ? CKD_NULL : CKD_CPDIVERSIFY_KDF,
                                         (CK_BYTE_PTR)peer_pub, GOST_PUB_KEY_LEN, (CK_BYTE_PTR)ukm,
                                         GOST_UKM_LEN};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof(params)};
    CK_ATTRIBUTE tmpl = {CKA_GOST28147_PARAMS, ctx->cipher_params, ctx->cipher_params_len};
    *out = CK_INVALID_HANDLE;
    CK_RV rv = ctx->func_list->C_DeriveKey(session, &mechanism, priv, &tmpl, 1, out);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_DeriveKey", rv);
        if (*out != CK_INVALID_HANDLE)
            destroy_object(ctx, session, *out, __func__);
        *out = CK_INVALID_HANDLE;
        return 0;
    }
    return outcome.pass();
}

/* What the three operations share: the context data, the key's instance (each printed when
 * missing) and the key data. */
struct keyx_call {
    gost_pkey_ctx_data *data = NULL;
    EVP_PKEY *pkey = NULL;
    gost_engine_ctx *ctx = NULL;
};

int keyx_start(EVP_PKEY_CTX *pctx, keyx_call *call)
{
    if (pctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    call->data = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(pctx);
    if (call->data == NULL) {
        gost_print("EVP_PKEY_CTX_get_data failed\n");
        return 0;
    }
    call->pkey = EVP_PKEY_CTX_get0_pkey(pctx);
    if (call->pkey == NULL) {
        gost_print("EVP_PKEY_CTX_get0_pkey failed\n");
        return 0;
    }
    call->ctx = gost_pkey_engine_ctx(call->pkey);
    return call->ctx != NULL && call->ctx->func_list != NULL;
}

/* Encryption, both variants: `tls` selects the TLS variant, whose wrapped key is `in` (32 bytes);
 * the non-TLS variant wraps the context's session key. `func` names the variant in records. */
int keyx_encrypt(EVP_PKEY_CTX *pctx, unsigned char *out, size_t *out_len, const unsigned char *in,
                 size_t in_len, int tls, const char *func)
{
    keyx_call call;
    if (!keyx_start(pctx, &call))
        return 0;
    gost_engine_ctx *ctx = call.ctx;
    /* Inputs and the room for the blob are checked before any token work. */
    if (out == NULL || out_len == NULL || *out_len < GOST_BLOB_LEN ||
        (tls && (in == NULL || in_len != GOST_SESS_KEY_LEN))) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_INFO_AS(ctx, func, "STARTED");
    gost_outcome outcome(ctx, GOST_HERE_AS(func));
    const PKEY_GOST *recipient = gost_pkey_data(call.pkey);
    EVP_PKEY *peer = tls ? NULL : EVP_PKEY_CTX_get0_peerkey(pctx);
    const PKEY_GOST *sender = peer != NULL ? gost_pkey_data(peer) : NULL;
    const char *failure = NULL;
    if (recipient == NULL || (peer != NULL && sender == NULL))
        failure = "EVP_PKEY_get0 failed.";
    else if (sender != NULL && gost_pkey_engine(peer) != ctx->engine)
        /* The peer's objects are looked up by ID: on another token that ID names another key. */
        failure = "peer key belongs to another engine";
    else if (!tls && !call.data->sess_key_set)
        failure = "session key is not set";
    if (failure != NULL) {
        GOST_LOG_ERROR_AS(ctx, func, "%s", failure);
        return 0;
    }

    gost_session guard(ctx, GOST_HERE_AS(func));
    if (!guard.open())
        return 0;
    const CK_SESSION_HANDLE session = guard.get();
    CK_FUNCTION_LIST *p11 = ctx->func_list;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE, pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE eph_priv = CK_INVALID_HANDLE, eph_pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE, sess_key = CK_INVALID_HANDLE;
    unsigned char paramset_der[GOST_OBJ_BUF_LEN];
    int paramset_len = 0;
    unsigned char sender_pub[GOST_PUB_KEY_LEN];
    unsigned char ukm[GOST_UKM_LEN];
    unsigned char wrapped[GOST_WRAPPED_LEN];
    CK_RV rv = CKR_OK;

    if (sender != NULL) {
        /* The sender's own key pair stays on the token and is only used. */
        priv = get_priv_key_object_handle_by_id(ctx, session, sender->cka_id,
                                                (size_t)sender->cka_id_len);
        if (priv == CK_INVALID_HANDLE) {
            failure = "get_priv_key_object_handle_by_id failed";
        } else if ((pub = get_pub_key_object_handle_by_id(ctx, session, sender->cka_id,
                                                          (size_t)sender->cka_id_len)) ==
                   CK_INVALID_HANDLE) {
            failure = "get_pub_key_object_handle_by_id failed";
        } else if ((paramset_len = OBJ_nid2der_buf(ctx, sender->sign_nid, paramset_der,
                                                   sizeof(paramset_der))) <= 0) {
            failure = "OBJ_nid2der_buf failed";
        }
    } else if (!create_efemaral_key(ctx, session, &eph_pub, &eph_priv, paramset_der, &paramset_len,
                                    recipient->sign_nid)) {
        failure = "create_efemaral_key failed.";
    } else {
        priv = eph_priv;
        pub = eph_pub;
    }
    if (failure == NULL && paramset_len != GOST_PARAMSET_DER_LEN)
        failure = "the parameter set has no place in the transport blob";
    if (failure == NULL) {
        CK_ATTRIBUTE value = {CKA_VALUE, sender_pub, sizeof(sender_pub)};
        if (!gost_read_attrs(ctx, session, pub, &value, 1, GOST_HERE_AS(func))) {
            failure = "";
        } else if (value.ulValueLen != GOST_PUB_KEY_LEN) {
            failure = "the sender's public value is not 64 bytes";
        }
    }
    if (failure == NULL) {
        if (tls) {
            /* The caller's UKM; without 8 bytes of it the derivation refuses. */
            const unsigned char *tls_ukm =
                call.data->ukm != NULL && call.data->ukm_len == GOST_UKM_LEN ? call.data->ukm
                                                                             : NULL;
            if (tls_ukm != NULL)
                memcpy(ukm, tls_ukm, GOST_UKM_LEN);
            if (!create_dh_key(ctx, session, priv, recipient->pub_key_value, &kek, tls_ukm, 9))
                failure = "create_dh_key failed.";
        } else if (RAND_bytes(ukm, GOST_UKM_LEN) != 1) {
            failure = "RAND_bytes failed.";
        } else if (!create_dh_key(ctx, session, priv, recipient->pub_key_value, &kek, ukm, 1)) {
            failure = "create_dh_key failed.";
        }
    }
    if (failure == NULL &&
        !gost_keyx_set_key(ctx, session, tls ? in : call.data->sess_key, &sess_key))
        failure = "gost_keyx_set_key failed.";
    if (failure == NULL) {
        CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm, GOST_UKM_LEN};
        CK_ULONG wrapped_len = sizeof(wrapped);
        if ((rv = p11->C_WrapKey(session, &wrap, kek, sess_key, wrapped, &wrapped_len)) != CKR_OK) {
            GOST_LOG_CKR_AS(ctx, func, "C_WrapKey", rv);
            failure = "";
        } else if (wrapped_len != GOST_WRAPPED_LEN) {
            failure = "the wrapped key is not 36 bytes";
        } else if (!create_transport_key_blob(out, out_len, wrapped, wrapped + 32, sender_pub,
                                              paramset_der, ukm)) {
            failure = "create_transport_key_blob failed";
        }
    }
    if (failure != NULL && failure[0] != '\0')
        GOST_LOG_ERROR_AS(ctx, func, "%s", failure);

    /* Nothing stays behind: the ephemeral pair is destroyed (public half first; the TLS variant
     * destroys its private half through the login session), every other object ends with the
     * session. A failing clean-up fails the operation. */
    int ok = failure == NULL;
    if (eph_pub != CK_INVALID_HANDLE && !destroy_object(ctx, session, eph_pub, func))
        ok = 0;
    if (eph_priv != CK_INVALID_HANDLE &&
        !destroy_object(ctx, tls ? ctx->login_session : session, eph_priv, func))
        ok = 0;
    if (!guard.close())
        ok = 0;
    OPENSSL_cleanse(wrapped, sizeof(wrapped));
    return ok ? outcome.pass() : 0;
}

int pkey_GOST01cp_encrypt_not_tls(EVP_PKEY_CTX *pctx, unsigned char *out, size_t *out_len,
                                  const unsigned char *in, size_t in_len)
{
    return keyx_encrypt(pctx, out, out_len, in, in_len, 0, __func__);
}

int pkey_GOST01cp_encrypt_tls(EVP_PKEY_CTX *pctx, unsigned char *out, size_t *out_len,
                              const unsigned char *in, size_t in_len)
{
    return keyx_encrypt(pctx, out, out_len, in, in_len, 1, __func__);
}

} // namespace

int pkey_GOST01cp_encrypt(EVP_PKEY_CTX *pctx, unsigned char *out, size_t *out_len,
                          const unsigned char *key, size_t key_len)
{
    if (pctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    const gost_pkey_ctx_data *data = (const gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(pctx);
    if (data == NULL) {
        gost_print("EVP_PKEY_CTX_get_data failed\n");
        return 0;
    }
    return data->not_tls == 1 ? pkey_GOST01cp_encrypt_not_tls(pctx, out, out_len, key, key_len)
                              : pkey_GOST01cp_encrypt_tls(pctx, out, out_len, key, key_len);
}

/* Unwraps the session key of a blob with the own private key of the context into its sess_key;
 * the output arguments are neither read nor written. */
int pkey_GOST01cp_decrypt(EVP_PKEY_CTX *pctx, unsigned char *key, size_t *key_len,
                          const unsigned char *in, size_t in_len)
{
    keyx_call call;
    if (!keyx_start(pctx, &call))
        return 0;
    gost_engine_ctx *ctx = call.ctx;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    const PKEY_GOST *own = gost_pkey_data(call.pkey);
    if (own == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed");
        return 0;
    }
    /* The blob is checked whole before any of its fields is taken and before any token work. */
    transport_fields fields;
    if (!parse_transport_key_blob(in, in_len, &fields)) {
        GOST_LOG_ERROR(ctx, "parse_transport_key_blob failed");
        return 0;
    }
    gost_session session(ctx, GOST_HERE);
    if (!session.open())
        return 0;
    CK_OBJECT_HANDLE priv =
        get_priv_key_object_handle_by_id(ctx, session.get(), own->cka_id, (size_t)own->cka_id_len);
    if (priv == CK_INVALID_HANDLE) {
        GOST_LOG_ERROR(ctx, "get_priv_key_object_handle_by_id failed");
        return 0;
    }
    CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE, unwrapped = CK_INVALID_HANDLE;
    if (!create_dh_key(ctx, session.get(), priv, fields.pub_key, &kek, fields.ukm, 1)) {
        GOST_LOG_ERROR(ctx, "create_dh_key failed.");
        return 0;
    }
    CK_MECHANISM unwrap = {CKM_GOST28147_KEY_WRAP, fields.ukm, GOST_UKM_LEN};
    CK_ATTRIBUTE tmpl = {CKA_GOST28147_PARAMS, ctx->cipher_params, ctx->cipher_params_len};
    CK_RV rv = ctx->func_list->C_UnwrapKey(session.get(), &unwrap, kek, fields.wrapped,
                                           GOST_WRAPPED_LEN, &tmpl, 1, &unwrapped);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_UnwrapKey", rv);
        return 0;
    }
    unsigned char sess_key[GOST_SESS_KEY_LEN];
    CK_ATTRIBUTE value = {CKA_VALUE, sess_key, sizeof(sess_key)};
    const int read = gost_read_attrs(ctx, session.get(), unwrapped, &value, 1, GOST_HERE);
    if (read && value.ulValueLen != GOST_SESS_KEY_LEN)
        GOST_LOG_ERROR(ctx, "the unwrapped key is not 32 bytes");
    const int ok = read && value.ulValueLen == GOST_SESS_KEY_LEN && session.close();
    if (ok) {
        memcpy(call.data->sess_key, sess_key, GOST_SESS_KEY_LEN);
        call.data->sess_key_set = 1;
    }
    OPENSSL_cleanse(sess_key, sizeof(sess_key));
    return ok ? outcome.pass() : 0;
}
