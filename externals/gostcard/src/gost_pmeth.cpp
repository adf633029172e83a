/*
 * gostcard: key methods. GOST R 34.10-2001 (NID 811) signs a 32-byte digest with a private key that
 * stays on the token and verifies on the token with the public key imported as a session object;
 * GOST 28147-89 MAC (NID 815) hands a 32-byte key to the MAC digest.
 */
#include <ctype.h>
#include <string.h>

#include <mutex>

#include "gost_err.h"
#include "gost_keys.h"
#include "gost_p11.h"

/* ------------------------------------------------------------------------------------------ */
/* Keys and their instance                                                                     */

PKEY_GOST *gost_pkey_data(const EVP_PKEY *pkey)
{
    // Only a GOST R 34.10-2001 key yields a PKEY_GOST. A MAC key, any other type or NULL gives
    // NULL, so a caller never reads another type's data as PKEY_GOST.
    if (pkey == NULL || EVP_PKEY_get_id(pkey) != NID_id_GostR3410_2001)
        return NULL;
    return (PKEY_GOST *)EVP_PKEY_get0(pkey);
}

ENGINE *gost_pkey_engine(const EVP_PKEY *pkey)
{
    if (pkey == NULL)
        return NULL;
    // The engine is looked for in three places and the first hit wins: the engine recorded in the
    // key's own data, then the engine attached to the EVP_PKEY, then the engine found from the
    // key's ASN.1 method by gost_engine_by_ameth.
    const PKEY_GOST *data = gost_pkey_data(pkey);
    if (data != NULL && data->engine != NULL)
        return data->engine;
    ENGINE *e = EVP_PKEY_get0_engine(pkey);
    if (e != NULL)
        return e;
    return gost_engine_by_ameth(EVP_PKEY_get0_asn1(pkey));
}

gost_engine_ctx *gost_pkey_engine_ctx(const EVP_PKEY *pkey)
{
    ENGINE *e = gost_pkey_engine(pkey);
    // With no engine there is no instance to log to, so the failure can only be printed.
    if (e == NULL) {
        gost_print("pkey without ENGINE\n");
        return NULL;
    }
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL)
        gost_print("ENGINE_get_ex_data failed\n");
    return ctx;
}

int OBJ_nid2der_buf(gost_engine_ctx *ctx, int nid, unsigned char *buf, size_t buf_len)
{
    // Without an instance nothing can be recorded, so the failure is printed.
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // An object of length zero has no encoding to write, so it is refused like an unknown NID.
    if (obj == NULL || OBJ_length(obj) == 0) {
        GOST_LOG_ERROR(ctx, "OBJ_nid2obj failed");
        return 0;
    }
    // With a NULL output pointer i2d_ASN1_OBJECT only measures the DER.
    const int len = i2d_ASN1_OBJECT(obj, NULL);
    if (len <= 0) {
        GOST_LOG_ERROR(ctx, "i2d_ASN1_OBJECT failed");
        return 0;
    }
    /* Without a buffer only the length is asked for. */
    if (buf == NULL) {
        outcome.pass();
        return len;
    }
    // Nothing is written unless it fits. For example, a DER of 9 bytes with buf_len 8 returns 0
    // and leaves buf untouched.
    if ((size_t)len > buf_len) {
        GOST_LOG_ERROR(ctx, "the DER of %d bytes does not fit a buffer of %lu bytes", len,
                       (unsigned long)buf_len);
        return 0;
    }
    // i2d_ASN1_OBJECT moves the pointer it is given past the bytes it wrote, so a copy is passed
    // and buf keeps pointing at the start.
    unsigned char *p = buf;
    // The written length must equal the measured one, or the bytes in buf are not the DER that was
    // sized.
    if (i2d_ASN1_OBJECT(obj, &p) != len) {
        GOST_LOG_ERROR(ctx, "i2d_ASN1_OBJECT failed");
        return 0;
    }
    outcome.pass();
    return len;
}

namespace {

/* Context, key and instance of a key-method call; whatever is missing is printed. */
gost_engine_ctx *ctx_of_pkey_ctx(EVP_PKEY_CTX *ctx)
{
    // Each missing link is printed, because no instance is known yet to log to.
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == NULL) {
        gost_print("EVP_PKEY_CTX_get0_pkey failed\n");
        return NULL;
    }
    return gost_pkey_engine_ctx(pkey);
}

/* The instance of a context where one can be reached quietly (for records only). */
gost_engine_ctx *quiet_ctx_of_pkey_ctx(EVP_PKEY_CTX *ctx)
{
    // This never prints. Any missing link (context, key, engine) gives NULL, so callers write
    // records only when an instance exists.
    EVP_PKEY *pkey = ctx != NULL ? EVP_PKEY_CTX_get0_pkey(ctx) : NULL;
    ENGINE *e = gost_pkey_engine(pkey);
    return e != NULL ? gost_get_ctx(e) : NULL;
}

} // namespace

/* ------------------------------------------------------------------------------------------ */
/* GOST R 34.10-2001 key method                                                                */

namespace {

/* Live contexts of the key method that carry data: the cipher control that takes the session key
 * checks a context pointer here before it touches it. The table belongs to the process, shared by
 * every instance and thread, so each use holds the lock. */
std::unordered_set<const EVP_PKEY_CTX *> key_transport_ctxs;
// This lock guards every read and write of key_transport_ctxs.
std::mutex key_transport_ctxs_lock;

} // namespace

int gost_pkey_ctx_is_key_transport(const EVP_PKEY_CTX *pctx)
{
    if (pctx == NULL)
        return 0;
    {
        std::lock_guard<std::mutex> lock(key_transport_ctxs_lock);
        // Membership is tested before the context is read, so an unregistered pointer is never
        // dereferenced. Only a context that pkey_gost_init registered and pkey_gost_cleanup has
        // not yet removed passes.
        if (key_transport_ctxs.count(pctx) == 0)
            return 0;
    }
    // A registered context counts only while it still holds its data.
    return EVP_PKEY_CTX_get_data(pctx) != NULL;
}

namespace {

int pkey_gost_init(EVP_PKEY_CTX *ctx)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    // A context made without a key gets no data and is not registered. Every later call that needs
    // data then fails on it.
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == NULL)
        return 1; /* a context without a key carries no data */
    gost_pkey_ctx_data *data = (gost_pkey_ctx_data *)OPENSSL_zalloc(sizeof(gost_pkey_ctx_data));
    if (data == NULL)
        return 0;
    // The type is checked after the allocation, so the data must be freed on this path.
    if (EVP_PKEY_get_id(pkey) != NID_id_GostR3410_2001) {
        OPENSSL_free(data);
        return 0;
    }
    // The parameter set starts as the key's sign_nid. Without key data it stays NID_undef (zero
    // from OPENSSL_zalloc) until a PARAMSET control sets it.
    const PKEY_GOST *key = gost_pkey_data(pkey);
    if (key != NULL)
        data->param_nid = key->sign_nid;
    // The insert can throw (allocation). The exception is caught here so it does not leave the
    // callback, and the data is freed.
    try {
        std::lock_guard<std::mutex> lock(key_transport_ctxs_lock);
        key_transport_ctxs.insert(ctx);
    } catch (...) {
        OPENSSL_free(data);
        return 0;
    }
    // The data is attached only after registration succeeded. A context is therefore never left
    // holding data it is not registered for.
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void free_ctx_data(gost_pkey_ctx_data *data)
{
    if (data == NULL)
        return;
    // OPENSSL_clear_free does nothing for a NULL UKM, so data without a UKM (ukm NULL, ukm_len 0)
    // is freed without a check.
    OPENSSL_clear_free(data->ukm, data->ukm_len);
    OPENSSL_clear_free(data, sizeof(*data));
}

void pkey_gost_cleanup(EVP_PKEY_CTX *ctx)
{
    if (ctx == NULL)
        return;
    {
        // The context leaves the table before its data is freed, so gost_pkey_ctx_is_key_transport
        // stops accepting it first.
        std::lock_guard<std::mutex> lock(key_transport_ctxs_lock);
        key_transport_ctxs.erase(ctx);
    }
    gost_pkey_ctx_data *data = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    // A context made without a key has no data. This is recorded only when an instance can be
    // reached.
    if (data == NULL) {
        gost_engine_ctx *ectx = quiet_ctx_of_pkey_ctx(ctx);
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return;
    }
    free_ctx_data(data);
    // Resetting the pointer means a repeated cleanup finds no data and frees nothing twice.
    EVP_PKEY_CTX_set_data(ctx, NULL);
}

int pkey_gost_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src_const)
{
    // The const is cast away because the context accessors used below take a non-const context.
    EVP_PKEY_CTX *src = (EVP_PKEY_CTX *)src_const;
    if (dst == NULL || src == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    // The source's instance is required here, so a source whose engine cannot be found is not
    // copied.
    gost_engine_ctx *ectx = ctx_of_pkey_ctx(src);
    if (ectx == NULL)
        return 0;
    // Init allocates and registers dst's own data. A dst without a key gets none, which the NULL
    // check below catches.
    if (pkey_gost_init(dst) != 1) {
        GOST_LOG_ERROR(ectx, "pkey_gost_init failed");
        return 0;
    }
    gost_pkey_ctx_data *to = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(dst);
    const gost_pkey_ctx_data *from = (const gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(src);
    if (to == NULL || from == NULL) {
        GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return 0;
    }
    *to = *from;
    /* Each UKM copy has one owner: the source keeps its own, the copy has none. */
    if (from->ukm != NULL) {
        // Without this both contexts would clear and free the same UKM buffer in their cleanups.
        to->ukm = NULL;
        to->ukm_len = 0;
    }
    return 1;
}

int pkey_gost_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    // Here -2 is returned both for a missing instance or data and for an unsupported type.
    gost_engine_ctx *ectx = ctx_of_pkey_ctx(ctx);
    if (ectx == NULL)
        return -2;
    gost_pkey_ctx_data *data = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return -2;
    }
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        const EVP_MD *md = (const EVP_MD *)p2;
        // Only the GOST R 34.11-94 digest is accepted. Any other digest leaves data->md unchanged.
        if (md == NULL || EVP_MD_get_type(md) != NID_id_GostR3411_94) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL, GOST_R_INVALID_DIGEST_TYPE);
            return -2;
        }
        data->md = md;
        return 1;
    }
    case EVP_PKEY_CTRL_PEER_KEY:
        // Peer-key controls are decided by p1. 0 and 1 succeed with no effect, 2 asks whether 3
        // was sent before, 3 marks the peer key used, PEER_KEY_NOT_TLS marks the context as not
        // TLS, and anything else is unsupported.
        switch (p1) {
        case 0:
        case 1:
            return 1;
        case 2:
            return data->peer_key_used;
        case 3:
            data->peer_key_used = 1;
            return 1;
        case PEER_KEY_NOT_TLS:
            data->not_tls = 1;
            return 1;
        default:
            return -2;
        }
    // These controls are accepted without effect, so PKCS7, CMS and digest setup can go on.
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return 1;
    case EVP_PKEY_CTRL_SET_IV: {
        /* The user keying material of key transport is exactly 8 bytes; any other length is
         * refused and the earlier UKM stays. */
        if (p1 != GOST_UKM_LEN || p2 == NULL) {
            GOST_LOG_ERROR(ectx, "UKM length %d is not %d", p1, GOST_UKM_LEN);
            return 0;
        }
        // The copy is made before the old UKM is wiped. A failed allocation therefore leaves the
        // earlier UKM in place.
        unsigned char *copy = (unsigned char *)OPENSSL_memdup(p2, GOST_UKM_LEN);
        if (copy == NULL) {
            GOST_LOG_ERROR(ectx, "OPENSSL_malloc failed");
            return 0;
        }
        OPENSSL_clear_free(data->ukm, data->ukm_len);
        data->ukm = copy;
        data->ukm_len = GOST_UKM_LEN;
        return 1;
    }
    case PKEY_CTRL_PARAMSET:
        // p1 is stored unchecked. The range is checked by pkey_gost01_paramgen, and by
        // pkey_gost_ctrl01_str for names.
        data->param_nid = p1;
        return 1;
    default:
        return -2;
    }
}

int pkey_gost_ctrl01_str(EVP_PKEY_CTX *ctx, const char *type, const char *value)
{
    // "paramset" is the only string control. Any other type is unsupported (-2), while a missing
    // value is a plain failure (0).
    if (type == NULL || strcmp(type, "paramset") != 0)
        return -2;
    if (value == NULL)
        return 0;
    int nid = 0;
    size_t len = strlen(value);
    // One character picks a set case-insensitively. For example, "b" becomes 'B' and gives the
    // CryptoPro B set, and "0" gives the test set.
    if (len == 1) {
        switch (toupper((unsigned char)value[0])) {
        case '0':
            nid = NID_id_GostR3410_2001_TestParamSet;
            break;
        case 'A':
            nid = NID_id_GostR3410_2001_CryptoPro_A_ParamSet;
            break;
        case 'B':
            nid = NID_id_GostR3410_2001_CryptoPro_B_ParamSet;
            break;
        case 'C':
            nid = NID_id_GostR3410_2001_CryptoPro_C_ParamSet;
            break;
        default:
            return 0;
        }
    } else if (len == 2 && toupper((unsigned char)value[0]) == 'X') {
        switch (toupper((unsigned char)value[1])) {
        case 'A':
            nid = NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet;
            break;
        case 'B':
            nid = NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet;
            break;
        default:
            return 0;
        }
    } else {
        // Any other text is looked up as an object name. It is accepted only when its NID lies
        // between the test set and XchB, which relies on the numeric order of those NIDs.
        nid = OBJ_txt2nid(value);
        if (nid == NID_undef)
            return 0;
        if (nid < NID_id_GostR3410_2001_TestParamSet ||
            nid > NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL01_STR, GOST_R_INVALID_PARAMSET);
            return -2;
        }
    }
    // The choice goes through the normal control, so a context without data fails there.
    return pkey_gost_ctrl(ctx, PKEY_CTRL_PARAMSET, nid, NULL);
}

int pkey_gost01_paramgen_init(EVP_PKEY_CTX *ctx)
{
    // There is nothing to prepare: the parameter set comes from the context's data.
    return 1;
}

int pkey_gost01_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    if (ctx == NULL || pkey == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    /* The key to fill has no engine of its own yet: the context's key names the instance. */
    ENGINE *e = EVP_PKEY_get0_engine(pkey);
    gost_engine_ctx *ectx = e != NULL ? gost_get_ctx(e) : quiet_ctx_of_pkey_ctx(ctx);
    if (ectx == NULL) {
        gost_print("ENGINE_get_ex_data failed\n");
        return 0;
    }
    // Parameter generation needs context data, so a context made without a key fails here.
    gost_pkey_ctx_data *data = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return 0;
    }
    // NID_undef means neither the key's sign_nid nor a paramset control gave a parameter set.
    if (data->param_nid == NID_undef) {
        GOSTerr(GOST_F_PKEY_GOST01_PARAMGEN, GOST_R_NO_PARAMETERS_SET);
        return 0;
    }
    if (data->param_nid < NID_id_GostR3410_2001_TestParamSet ||
        data->param_nid > NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet) {
        GOSTerr(GOST_F_PKEY_GOST_CTRL01_STR, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    // The key gets the 2001 type with no data attached. The chosen parameter set stays in the
    // context.
    EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, NULL);
    return 1;
}

int pkey_gost01_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    /* Key pairs are made by the key store on the token. */
    return 1;
}

int pkey_gost01_cp_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
                        const unsigned char *tbs, size_t tbslen)
{
    // The digest must be exactly GOST_DIGEST_LEN bytes even for a size query. tbs may be NULL only
    // when sig is NULL too.
    if (ctx == NULL || siglen == NULL || tbslen != GOST_DIGEST_LEN ||
        (sig != NULL && tbs == NULL)) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ectx = ctx_of_pkey_ctx(ctx);
    if (ectx == NULL)
        return 0;
    // A size query answers GOST_SIGNATURE_LEN without opening a session.
    if (sig == NULL) {
        *siglen = GOST_SIGNATURE_LEN;
        return 1;
    }
    /* The caller's buffer must take the whole signature: checked before any token work. */
    if (*siglen < GOST_SIGNATURE_LEN) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ectx);
    GOST_OUTCOME(outcome, ectx);
    const PKEY_GOST *key = gost_pkey_data(EVP_PKEY_CTX_get0_pkey(ctx));
    if (key == NULL) {
        GOST_LOG_ERROR(ectx, "EVP_PKEY_get0 failed");
        return 0;
    }
    // The session is opened as a kept session. Its serial is compared with the one the key's
    // private handle was found in.
    gost_session session(ectx, GOST_HERE);
    if (!session.open_kept())
        return 0;
    CK_FUNCTION_LIST *f = ectx->func_list;
    CK_MECHANISM mech = {CKM_GOSTR3410, NULL, 0};
    bool started = false;
    /* The private-key object the key store found, when that was in this very session: the
     * search is not made again. A handle the token no longer knows falls back to the search. */
    if (key->priv_handle != 0 && key->priv_session == session.serial()) {
        // If C_SignInit fails on the remembered handle, renew(rv) is given the code. Only a
        // session that is then lost ends the call; otherwise started stays false and the key is
        // searched for by its CKA_ID.
        CK_RV rv = f->C_SignInit(session.get(), &mech, key->priv_handle);
        if (rv == CKR_OK)
            started = true;
        else if (!session.renew(rv) && session.lost())
            return 0;
    }
    if (!started) {
        CK_OBJECT_HANDLE priv =
            get_object_handle_by_id(ectx, session, CKO_PRIVATE_KEY, key->cka_id, key->cka_id_len);
        // The search itself may lose the session. That is told apart from a key that simply was
        // not found.
        if (session.lost())
            return 0;
        if (priv == 0) {
            GOST_LOG_ERROR(ectx, "get_priv_key_object_handle_by_id failed");
            return 0;
        }
        if (!GOST_CHECK_RV(ectx, "C_SignInit", f->C_SignInit(session.get(), &mech, priv)))
            return 0;
    }
    // The signature lands in a local buffer first, so a failed or oversized result never reaches
    // the caller's sig.
    unsigned char out[GOST_SIGNATURE_LEN];
    CK_ULONG out_len = sizeof(out);
    const CK_RV rv = f->C_Sign(session.get(), (CK_BYTE_PTR)tbs, (CK_ULONG)tbslen, out, &out_len);
    const int signed_ok = GOST_CHECK_RV(ectx, "C_Sign", rv);
    // The session is closed before either result is judged, so it is released whether C_Sign
    // worked or not.
    const int closed = session.close();
    // The token's length is checked against the caller's room once more. The local buffer is wiped
    // on every failure.
    if (!signed_ok || !closed || out_len > *siglen) {
        OPENSSL_cleanse(out, sizeof(out));
        return 0;
    }
    memcpy(sig, out, out_len);
    *siglen = out_len;
    return outcome.pass();
}

int pkey_gost01_cp_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen,
                          const unsigned char *tbs, size_t tbslen)
{
    // The signature and digest lengths must match exactly; there is no size-query form for
    // verification.
    if (ctx == NULL || sig == NULL || siglen != GOST_SIGNATURE_LEN || tbs == NULL ||
        tbslen != GOST_DIGEST_LEN) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ectx = ctx_of_pkey_ctx(ctx);
    if (ectx == NULL)
        return 0;
    GOST_LOG_STARTED(ectx);
    GOST_OUTCOME(outcome, ectx);
    const PKEY_GOST *key = gost_pkey_data(EVP_PKEY_CTX_get0_pkey(ctx));
    if (key == NULL) {
        GOST_LOG_ERROR(ectx, "EVP_PKEY_get0 failed");
        return 0;
    }
    /* The imported public key is a session object: it goes with the session (a failure closes
     * it), or is destroyed before the session is kept for the next operation. */
    gost_session session(ectx, GOST_HERE);
    if (!session.open_kept())
        return 0;
    CK_OBJECT_HANDLE pub = 0;
    if (import_public_key(ectx, key, session, &pub) != 1) {
        // When the session is lost, no further record is written here.
        if (!session.lost())
            GOST_LOG_ERROR(ectx, "import_public_key failed");
        return 0;
    }
    CK_FUNCTION_LIST *f = ectx->func_list;
    CK_MECHANISM mech = {CKM_GOSTR3410, NULL, 0};
    // A failed C_VerifyInit or C_Verify returns at once. The imported object goes with the
    // session, as noted above.
    if (!GOST_CHECK_RV(ectx, "C_VerifyInit", f->C_VerifyInit(session.get(), &mech, pub)) ||
        !GOST_CHECK_RV(ectx, "C_Verify",
                       f->C_Verify(session.get(), (CK_BYTE_PTR)tbs, (CK_ULONG)tbslen,
                                   (CK_BYTE_PTR)sig, (CK_ULONG)siglen)))
        return 0;
    if (f->C_DestroyObject(session.get(), pub) != CKR_OK) {
        /* The object stays with a session that is closed instead of kept. */
        if (!session.close_now())
            return 0;
    } else if (!session.close()) {
        return 0;
    }
    return outcome.pass();
}

/* Shared by encrypt_init and decrypt_init. */
int key_transport_init(EVP_PKEY_CTX *ctx, const char *func)
{
    // Encrypt and decrypt setup only check that the context's key is a 2001 key with data. Records
    // carry the public entry point's name in func.
    gost_engine_ctx *ectx = ctx_of_pkey_ctx(ctx);
    if (ectx == NULL)
        return 0;
    GOST_LOG_INFO_AS(ectx, func, "STARTED");
    gost_outcome outcome(ectx, GOST_HERE_AS(func));
    // A context whose key lacks PKEY_GOST data (for example a key from paramgen) cannot take part
    // in key transport.
    if (gost_pkey_data(EVP_PKEY_CTX_get0_pkey(ctx)) == NULL) {
        GOST_LOG_ERROR_AS(ectx, func, "EVP_PKEY_get0 failed");
        return 0;
    }
    return outcome.pass();
}

int pkey_gost_encrypt_init(EVP_PKEY_CTX *ctx)
{
    return key_transport_init(ctx, "pkey_gost_encrypt_init");
}

int pkey_gost_decrypt_init(EVP_PKEY_CTX *ctx)
{
    return key_transport_init(ctx, "pkey_gost_decrypt_init");
}

int pkey_gost_derive_init(EVP_PKEY_CTX *ctx)
{
    // Setup always succeeds; the derive call itself refuses.
    return 1;
}

/* Key agreement happens inside the key transport on the token: nothing is derived here, and
 * the call says so rather than report a key it never wrote. */
int pkey_gost_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen)
{
    return 0;
}

/* ------------------------------------------------------------------------------------------ */
/* GOST 28147-89 MAC key method                                                                */

/* The instance of a MAC context, where it can be reached through the context's key (a context
 * made for key generation has none); records are written only then. */
gost_engine_ctx *mac_ctx_of(EVP_PKEY_CTX *ctx)
{
    return quiet_ctx_of_pkey_ctx(ctx);
}

int pkey_gost_mac_init(EVP_PKEY_CTX *ctx)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    // Unlike the 2001 method, every MAC context gets data, with or without a key. key_set starts
    // at 0.
    gost_mac_ctx_data *data = (gost_mac_ctx_data *)OPENSSL_zalloc(sizeof(gost_mac_ctx_data));
    if (data == NULL) {
        gost_engine_ctx *ectx = mac_ctx_of(ctx);
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "OPENSSL_malloc failed");
        return 0;
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void pkey_gost_mac_cleanup(EVP_PKEY_CTX *ctx)
{
    if (ctx == NULL)
        return;
    // MAC contexts are never put in key_transport_ctxs, so there is nothing to remove here.
    gost_mac_ctx_data *data = (gost_mac_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    if (data == NULL) {
        gost_engine_ctx *ectx = mac_ctx_of(ctx);
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return;
    }
    // clear_free wipes the key bytes held in the data before freeing it.
    OPENSSL_clear_free(data, sizeof(*data));
    EVP_PKEY_CTX_set_data(ctx, NULL);
}

int pkey_gost_mac_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src_const)
{
    EVP_PKEY_CTX *src = (EVP_PKEY_CTX *)src_const;
    if (dst == NULL || src == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    // The instance may be NULL here; it only decides whether failures are recorded.
    gost_engine_ctx *ectx = mac_ctx_of(src);
    if (pkey_gost_mac_init(dst) != 1) {
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "pkey_gost_mac_init failed");
        return 0;
    }
    gost_mac_ctx_data *to = (gost_mac_ctx_data *)EVP_PKEY_CTX_get_data(dst);
    const gost_mac_ctx_data *from = (const gost_mac_ctx_data *)EVP_PKEY_CTX_get_data(src);
    // A source without data leaves dst with fresh zeroed data, meaning no MAC key set.
    if (from != NULL)
        *to = *from;
    return 1;
}

int pkey_gost_mac_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    // Bad input and missing data give -1, wrong values give 0, and unknown control types give -2.
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return -1;
    }
    gost_engine_ctx *ectx = mac_ctx_of(ctx);
    gost_mac_ctx_data *data = (gost_mac_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    if (data == NULL) {
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return -1;
    }
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        const EVP_MD *md = (const EVP_MD *)p2;
        // Only the GOST 28147-89 MAC digest is accepted for this key type.
        if (md == NULL || EVP_MD_get_type(md) != NID_id_Gost28147_89_MAC) {
            if (ectx != NULL)
                GOST_LOG_ERROR(ectx, "Wrong algorithm");
            return 0;
        }
        data->md = md;
        return 1;
    }
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
        return 1;
    case EVP_PKEY_CTRL_SET_MAC_KEY:
        // The key must be exactly GOST_MAC_KEY_LEN bytes. After the copy, key_set tells keygen and
        // DIGESTINIT that a key is present.
        if (p1 != GOST_MAC_KEY_LEN || p2 == NULL) {
            if (ectx != NULL)
                GOST_LOG_ERROR(ectx, "Wrong key len");
            return 0;
        }
        memcpy(data->mac_key, p2, GOST_MAC_KEY_LEN);
        data->key_set = 1;
        return 1;
    case EVP_PKEY_CTRL_DIGESTINIT: {
        EVP_MD_CTX *mctx = (EVP_MD_CTX *)p2;
        const unsigned char *key = NULL;
        // A key set by control takes precedence over the key held in the context's EVP_PKEY.
        if (data->key_set) {
            key = data->mac_key;
        } else {
            EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
            if (pkey == NULL) {
                if (ectx != NULL)
                    GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get0_pkey failed");
                return 0;
            }
            // Only a MAC key's data is read as raw key bytes. For any other type the data is left
            // alone and the call fails.
            key = EVP_PKEY_get_id(pkey) == NID_id_Gost28147_89_MAC
                      ? (const unsigned char *)EVP_PKEY_get0(pkey)
                      : NULL;
            if (key == NULL) {
                if (ectx != NULL)
                    GOST_LOG_ERROR(ectx, "EVP_PKEY_get0 failed");
                return 0;
            }
        }
        // The key is found first, so a missing key is recorded even when no digest context was
        // passed.
        if (mctx == NULL)
            return 0;
        // The key is handed to the MAC digest, which holds it for the computation.
        return EVP_MD_CTX_ctrl(mctx, EVP_MD_CTRL_SET_KEY, GOST_MAC_KEY_LEN, (void *)key);
    }
    default:
        return -2;
    }
}

int pkey_gost_mac_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value)
{
    // No string controls exist for the MAC key method, so every type is reported unsupported.
    return -2;
}

int pkey_gost_mac_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    if (ctx == NULL || pkey == NULL) {
        gost_print("Bad input\n");
        return -1;
    }
    gost_engine_ctx *ectx = mac_ctx_of(ctx);
    gost_mac_ctx_data *data = (gost_mac_ctx_data *)EVP_PKEY_CTX_get_data(ctx);
    if (data == NULL) {
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "EVP_PKEY_CTX_get_data failed");
        return -1;
    }
    // Key generation only wraps a key already given by EVP_PKEY_CTRL_SET_MAC_KEY; nothing random
    // is produced.
    if (data->key_set != 1) {
        GOSTerr(GOST_F_PKEY_GOST_MAC_KEYGEN, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    // The key gets its own copy so the key and the context can be freed separately. If assign
    // fails, the copy is wiped and freed here.
    unsigned char *key = (unsigned char *)OPENSSL_memdup(data->mac_key, GOST_MAC_KEY_LEN);
    if (key == NULL) {
        if (ectx != NULL)
            GOST_LOG_ERROR(ectx, "OPENSSL_malloc failed");
        return -1;
    }
    if (!EVP_PKEY_assign(pkey, NID_id_Gost28147_89_MAC, key)) {
        OPENSSL_clear_free(key, GOST_MAC_KEY_LEN);
        return 0;
    }
    return 1;
}

int pkey_gost_mac_signctx_init(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx)
{
    // Nothing to prepare: the key was handed to the digest at DIGESTINIT.
    return 1;
}

int pkey_gost_mac_signctx(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, EVP_MD_CTX *mctx)
{
    if (siglen == NULL)
        return 0;
    // A size query returns GOST_MAC_LEN without touching the digest context.
    if (sig == NULL) {
        *siglen = GOST_MAC_LEN;
        return 1;
    }
    /* The MAC digest writes its whole result: the caller's buffer must take it. */
    if (*siglen < GOST_MAC_LEN || mctx == NULL)
        return 0;
    unsigned int len = 0;
    // *siglen takes the length the final step reported, which stays 0 if it wrote nothing.
    int ret = EVP_DigestFinal_ex(mctx, sig, &len);
    *siglen = len;
    return ret;
}

} // namespace

/* ------------------------------------------------------------------------------------------ */
/* Registration                                                                                */

int register_pmeth_gost(int nid, EVP_PKEY_METHOD **pmeth, int flags)
{
    // *pmeth is cleared first, so the caller never keeps a stale method on a failure.
    if (pmeth == NULL)
        return 0;
    *pmeth = NULL;
    // Only the 2001 signature key and the 28147-89 MAC key have methods here. Any other NID fails
    // before allocation.
    if (nid != NID_id_GostR3410_2001 && nid != NID_id_Gost28147_89_MAC)
        return 0;
    EVP_PKEY_METHOD *m = EVP_PKEY_meth_new(nid, flags);
    if (m == NULL)
        return 0;
    if (nid == NID_id_GostR3410_2001) {
        EVP_PKEY_meth_set_ctrl(m, pkey_gost_ctrl, pkey_gost_ctrl01_str);
        // Sign, verify and keygen get no init functions; their setup is done by pkey_gost_init.
        EVP_PKEY_meth_set_sign(m, NULL, pkey_gost01_cp_sign);
        EVP_PKEY_meth_set_verify(m, NULL, pkey_gost01_cp_verify);
        EVP_PKEY_meth_set_keygen(m, NULL, pkey_gost01_keygen);
        EVP_PKEY_meth_set_encrypt(m, pkey_gost_encrypt_init, pkey_GOST01cp_encrypt);
        EVP_PKEY_meth_set_decrypt(m, pkey_gost_decrypt_init, pkey_GOST01cp_decrypt);
        EVP_PKEY_meth_set_derive(m, pkey_gost_derive_init, pkey_gost_derive);
        EVP_PKEY_meth_set_paramgen(m, pkey_gost01_paramgen_init, pkey_gost01_paramgen);
        EVP_PKEY_meth_set_init(m, pkey_gost_init);
        EVP_PKEY_meth_set_cleanup(m, pkey_gost_cleanup);
        EVP_PKEY_meth_set_copy(m, pkey_gost_copy);
    } else {
        EVP_PKEY_meth_set_ctrl(m, pkey_gost_mac_ctrl, pkey_gost_mac_ctrl_str);
        // The MAC signs through signctx, where the digest context computes the result; there is no
        // plain sign, encrypt or paramgen.
        EVP_PKEY_meth_set_signctx(m, pkey_gost_mac_signctx_init, pkey_gost_mac_signctx);
        EVP_PKEY_meth_set_keygen(m, NULL, pkey_gost_mac_keygen);
        EVP_PKEY_meth_set_init(m, pkey_gost_mac_init);
        EVP_PKEY_meth_set_cleanup(m, pkey_gost_mac_cleanup);
        EVP_PKEY_meth_set_copy(m, pkey_gost_mac_copy);
    }
    *pmeth = m;
    // The caller owns the method from here.
    return 1;
}
