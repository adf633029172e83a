/*
 * gostcard: GOST 28147-89 ciphers done on the token.
 *
 * NID 813 (CFB) is the data cipher of encryption and decryption: it is not keyed from a key
 * argument but from the 32-byte session key of a GOST R 34.10-2001 key-transport context, handed
 * over by the control CIPHER_CTRL_SESSION_KEY between an init without IV and the init with the IV.
 * NID 814 (counter mode) takes its key from the key argument and differs only in the parameter
 * set of its token key (cnt_cipher_params). Both hand every byte to the token's CKM_GOST28147;
 * nothing is enciphered here. Each running context owns a session of its own, in which its
 * secret-key object lives, from the init with an IV to the cleanup.
 */
#include <string.h>

#include <openssl/rand.h>

#include "gost_err.h"
#include "gost_keys.h"
#include "gost_p11.h"

namespace {

#define GOST_CIPHER_KEY_LEN 32
#define GOST_CIPHER_IV_LEN 8
#define GOST_CIPHER_FINAL_LEN 8

/* Cipher data of a context (OpenSSL allocates it zero-filled with the cipher's context size). */
typedef struct gost_cipher_ctx {
    CK_SESSION_HANDLE session; /* opened by an init with an IV, closed by cleanup; 0 when none */
    int32_t enc;               /* 1 encrypt, any other value decrypt */
    int32_t inited;            /* 1 once the token's operation has been started */
    unsigned char cipher_key[GOST_CIPHER_KEY_LEN]; /* CFB: from CIPHER_CTRL_SESSION_KEY */
    int32_t key_set; /* 1 once cipher_key holds a session key; an init with an IV needs it */
} gost_cipher_ctx;

gost_cipher_ctx *cipher_data(EVP_CIPHER_CTX *cctx)
{
    return (gost_cipher_ctx *)EVP_CIPHER_CTX_get_cipher_data(cctx);
}

/* The instance whose cipher serves a context (OpenSSL keeps the serving engine's own cipher in the
 * context); prints why when there is none. */
gost_engine_ctx *cipher_engine_ctx(EVP_CIPHER_CTX *cctx)
{
    if (cctx == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    gost_engine_ctx *ctx = gost_get_ctx(gost_engine_by_cipher(EVP_CIPHER_CTX_get0_cipher(cctx)));
    if (ctx == NULL)
        gost_print("ENGINE_get_ex_data failed\n");
    return ctx;
}

/* Forgets the key and the operation of a context (its session must be closed already). */
void clear_data(gost_cipher_ctx *data)
{
    OPENSSL_cleanse(data, sizeof(*data));
}

/* Ends the running token operation of a context, if any: the final (which must return no
 * bytes) and the close of its session. The session is gone afterwards whatever happened. 1 when
 * everything succeeded or nothing ran, else 0, with the records on behalf of `func`. */
int end_operation(gost_engine_ctx *ctx, gost_cipher_ctx *data, const char *func)
{
    if (data->session == CK_INVALID_HANDLE)
        return 1;
    CK_FUNCTION_LIST *p11 = ctx->func_list;
    unsigned char tail[GOST_CIPHER_FINAL_LEN];
    CK_ULONG tail_len = sizeof(tail);
    int ok = 1;
    if (data->inited) {
        CK_RV rv = data->enc == 1 ? p11->C_EncryptFinal(data->session, tail, &tail_len)
                                  : p11->C_DecryptFinal(data->session, tail, &tail_len);
        if (rv != CKR_OK) {
            gost_note_rv(ctx, rv);
            GOST_LOG_ERROR_AS(ctx, func, "%s failed - %s",
                              data->enc == 1 ? "C_EncryptFinal" : "C_DecryptFinal", ckr_name(rv));
            ok = 0;
        } else if (tail_len != 0) {
            /* The stream cipher has handed out every byte already; the tail is dropped. */
            GOST_LOG_ERROR_AS(ctx, func, "Final return outl != 0 - it is fatal error");
            ok = 0;
        }
        OPENSSL_cleanse(tail, sizeof(tail));
    }
    if (!gost_close_session(ctx, data->session, GOST_HERE_AS(func))) {
        ok = 0;
        gost_close_session(ctx, data->session, GOST_HERE_AS(func));
    }
    data->session = CK_INVALID_HANDLE;
    data->inited = 0;
    return ok;
}

/* Opens the context's session, makes its token key with `params` (records on behalf of
 * `key_maker`) and starts the token operation with the IV. The IV record is written once the key
 * is made, on behalf of `iv_func`, unless that is NULL (the caller wrote it already). 1 running,
 * 0 failed (a session already opened stays for the cleanup). */
int start_operation(gost_engine_ctx *ctx, EVP_CIPHER_CTX *cctx, gost_cipher_ctx *data,
                    const unsigned char *key, const unsigned char *params, CK_ULONG params_len,
                    const char *key_maker, const unsigned char *iv, int enc, const char *iv_func)
{
    gost_session session(ctx, GOST_HERE);
    if (!session.open())
        return 0;
    /* The context keeps its session until the cleanup, also when the start fails. */
    data->session = session.release();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (!gost_make_secret_key(ctx, data->session, params, params_len, key, &handle,
                              GOST_HERE_AS(key_maker))) {
        GOST_LOG_ERROR(ctx, "%s failed", key_maker);
        return 0;
    }
    /* The starting IV and the working IV of the context (OpenSSL leaves both to a cipher with
     * a custom IV). */
    unsigned char *working_iv = EVP_CIPHER_CTX_iv_noconst(cctx);
    unsigned char *starting_iv = (unsigned char *)EVP_CIPHER_CTX_original_iv(cctx);
    if (working_iv != NULL)
        memcpy(working_iv, iv, GOST_CIPHER_IV_LEN);
    if (starting_iv != NULL)
        memcpy(starting_iv, iv, GOST_CIPHER_IV_LEN);
    if (iv_func != NULL)
        gost_log_hex(ctx, GOST_SRC, iv_func, __LINE__, iv, GOST_CIPHER_IV_LEN, "IV");
    CK_MECHANISM mechanism = {CKM_GOST28147, (void *)iv, GOST_CIPHER_IV_LEN};
    CK_RV rv = enc == 1 ? ctx->func_list->C_EncryptInit(data->session, &mechanism, handle)
                        : ctx->func_list->C_DecryptInit(data->session, &mechanism, handle);
    if (rv != CKR_OK) {
        gost_note_rv(ctx, rv);
        GOST_LOG_ERROR(ctx, "%s failed - %s", enc == 1 ? "C_EncryptInit" : "C_DecryptInit",
                       ckr_name(rv));
        return 0;
    }
    data->enc = enc;
    data->inited = 1;
    return 1;
}

/* CFB init. Without an IV it prepares the context (everything zeroed, an earlier key discarded);
 * with an IV it starts the token operation under the session key that CIPHER_CTRL_SESSION_KEY
 * gave the context since. The key argument is not used. */
int gost_cipher_init(EVP_CIPHER_CTX *cctx, const unsigned char *key, const unsigned char *iv,
                     int enc)
{
    gost_engine_ctx *ctx = cipher_engine_ctx(cctx);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_cipher_ctx *data = cipher_data(cctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "cipher_ctx = NULL");
        return 0;
    }
    if (iv == NULL) {
        GOST_LOG_INFO(ctx, "IV == NULL");
        /* A running operation of this context ends before its data is forgotten. */
        end_operation(ctx, data, __func__);
        clear_data(data);
        return outcome.pass();
    }
    if (!data->key_set) {
        /* Never encipher under a zero or stale key. */
        GOST_LOG_ERROR(ctx, "session key is not set");
        return 0;
    }
    /* One token operation per context: a running one ends before the next starts. */
    end_operation(ctx, data, __func__);
    if (!start_operation(ctx, cctx, data, data->cipher_key, ctx->cipher_params,
                         ctx->cipher_params_len, "gost_cipher_set_key", iv, enc, __func__))
        return 0;
    return outcome.pass();
}

/* Counter-mode init: key and IV are both required; the token key gets cnt_cipher_params. */
int gost_cipher_init_cpa(EVP_CIPHER_CTX *cctx, const unsigned char *key, const unsigned char *iv,
                         int enc)
{
    gost_engine_ctx *ctx = cipher_engine_ctx(cctx);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    GOST_LOG_HEX(ctx, iv, GOST_CIPHER_IV_LEN, "IV");
    if (key == NULL || iv == NULL) {
        GOST_LOG_ERROR(ctx, key == NULL ? "key == NULL" : "IV == NULL");
        return 0;
    }
    gost_cipher_ctx *data = cipher_data(cctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "cipher_ctx = NULL");
        return 0;
    }
    end_operation(ctx, data, __func__);
    clear_data(data);
    if (!start_operation(ctx, cctx, data, key, ctx->cnt_cipher_params, ctx->cnt_cipher_params_len,
                         "gost_cipher_cnt_set_key", iv, enc, NULL))
        return 0;
    return outcome.pass();
}

/* The update of both ciphers: the whole input in one token call, which must give back exactly as
 * many bytes (OpenSSL counts that many). Only lengths are written to the log. */
int do_cipher(EVP_CIPHER_CTX *cctx, unsigned char *out, const unsigned char *in, size_t len,
              const char *func)
{
    gost_engine_ctx *ctx = cipher_engine_ctx(cctx);
    if (ctx == NULL)
        return 0;
    GOST_LOG_INFO_AS(ctx, func, "STARTED");
    gost_outcome outcome(ctx, GOST_HERE_AS(func));
    gost_cipher_ctx *data = cipher_data(cctx);
    if (data == NULL || data->inited != 1) {
        GOST_LOG_ERROR_AS(ctx, func,
                          data == NULL ? "Bad input - cipher_data is NULL" : "context not inited");
        return 0;
    }
    GOST_LOG_INFO_AS(ctx, func, "INPUT: length %lu", (unsigned long)len);
    if (len > 0 && (in == NULL || out == NULL)) {
        GOST_LOG_ERROR_AS(ctx, func, "Data is NULL");
        return 0;
    }
    CK_ULONG out_len = (CK_ULONG)len;
    CK_RV rv = data->enc == 1 ? ctx->func_list->C_EncryptUpdate(data->session, (CK_BYTE_PTR)in,
                                                                (CK_ULONG)len, out, &out_len)
                              : ctx->func_list->C_DecryptUpdate(data->session, (CK_BYTE_PTR)in,
                                                                (CK_ULONG)len, out, &out_len);
    if (rv != CKR_OK) {
        gost_note_rv(ctx, rv);
        GOST_LOG_ERROR_AS(ctx, func, "%s failed - %s",
                          data->enc == 1 ? "C_EncryptUpdate" : "C_DecryptUpdate", ckr_name(rv));
        return 0;
    }
    if (out_len != (CK_ULONG)len) {
        GOST_LOG_ERROR_AS(ctx, func, "the token returned %lu bytes for %lu", (unsigned long)out_len,
                          (unsigned long)len);
        return 0;
    }
    GOST_LOG_INFO_AS(ctx, func, "OUTPUT: length %lu", (unsigned long)out_len);
    return outcome.pass();
}

int gost_cipher_do_cfb(EVP_CIPHER_CTX *cctx, unsigned char *out, const unsigned char *in,
                       size_t len)
{
    return do_cipher(cctx, out, in, len, __func__);
}

int gost_cipher_do_cnt(EVP_CIPHER_CTX *cctx, unsigned char *out, const unsigned char *in,
                       size_t len)
{
    return do_cipher(cctx, out, in, len, __func__);
}

/* Ends the token operation and forgets the key. It answers 1 also when ending the operation
 * failed ("FAILED" is written): OpenSSL would keep the cipher data and the engine reference of a
 * context whose cleanup answers 0, and the session is closed (or unreachable) in any case. */
int gost_cipher_cleanup(EVP_CIPHER_CTX *cctx)
{
    if (cctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_cipher_ctx *data = cipher_data(cctx);
    if (data == NULL) {
        gost_print("Bad input - cipher_data is NULL\n");
        return 1;
    }
    gost_engine_ctx *ctx = gost_get_ctx(gost_engine_by_cipher(EVP_CIPHER_CTX_get0_cipher(cctx)));
    if (ctx == NULL) {
        gost_print("ENGINE_get_ex_data failed\n");
        clear_data(data);
        return 1;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (end_operation(ctx, data, __func__))
        outcome.pass();
    clear_data(data);
    return 1;
}

/* CIPHER_CTRL_SESSION_KEY: the session key of a key-transport context becomes the cipher's key.
 * An encrypting context first draws a fresh random session key; a decrypting one hands over the
 * key its decryption unwrapped. The key is never written to the log. */
int set_session_key(gost_engine_ctx *ctx, EVP_CIPHER_CTX *cctx, void *ptr)
{
    if (ptr == NULL)
        return 0;
    gost_cipher_ctx *data = cipher_data(cctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "cipher_ctx = NULL");
        return 0;
    }
    EVP_PKEY_CTX *pctx = (EVP_PKEY_CTX *)ptr;
    if (!gost_pkey_ctx_is_key_transport(pctx)) {
        GOST_LOG_ERROR(ctx, "pkey_ctx is not a GOST R 34.10-2001 key transport context");
        return 0;
    }
    gost_pkey_ctx_data *pdata = (gost_pkey_ctx_data *)EVP_PKEY_CTX_get_data(pctx);
    if (pdata == NULL) {
        GOST_LOG_ERROR(ctx, "pkey_ctx = NULL");
        return 0;
    }
    if (EVP_PKEY_CTX_get_operation(pctx) == EVP_PKEY_OP_ENCRYPT) {
        if (RAND_bytes(pdata->sess_key, GOST_SESS_KEY_LEN) != 1) {
            GOST_LOG_ERROR(ctx, "RAND_bytes failed.");
            return 0;
        }
        pdata->sess_key_set = 1;
    } else if (!pdata->sess_key_set) {
        GOST_LOG_ERROR(ctx, "session key is not set");
        return 0;
    }
    memcpy(data->cipher_key, pdata->sess_key, GOST_CIPHER_KEY_LEN);
    data->key_set = 1;
    return 1;
}

int gost_cipher_ctl(EVP_CIPHER_CTX *cctx, int type, int arg, void *ptr)
{
    gost_engine_ctx *ctx = cipher_engine_ctx(cctx);
    if (ctx == NULL)
        return 0;
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)cctx);
    switch (type) {
    case EVP_CTRL_RAND_KEY: {
        int key_len = EVP_CIPHER_CTX_get_key_length(cctx);
        if (ptr == NULL || key_len <= 0 || RAND_bytes((unsigned char *)ptr, key_len) != 1) {
            GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_RANDOM_GENERATOR_ERROR);
            return -1;
        }
        return 1;
    }
    case EVP_CTRL_PBE_PRF_NID:
        if (ptr == NULL)
            return 0;
        *(int *)ptr = NID_id_HMACGostR3411_94;
        return 1;
    case EVP_CTRL_COPY: {
        /* A copy would share the context's token session and operation (and hold its session
         * key): both contexts would feed one token operation and give wrong output. The copy is
         * refused and its copied data wiped; OpenSSL frees it without the cleanup. */
        gost_cipher_ctx *copy = ptr != NULL ? cipher_data((EVP_CIPHER_CTX *)ptr) : NULL;
        if (copy != NULL)
            clear_data(copy);
        GOST_LOG_ERROR(ctx, "a cipher context cannot be copied");
        return 0;
    }
    case CIPHER_CTRL_SESSION_KEY:
        return set_session_key(ctx, cctx, ptr);
    default:
        GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
        return -1;
    }
}

/* Neither cipher writes or reads ASN.1 parameters. */
int gost_cipher_asn1_params(EVP_CIPHER_CTX *cctx, ASN1_TYPE *params)
{
    return 1;
}

EVP_CIPHER *
cipher_new(int nid, unsigned long mode,
           int (*init)(EVP_CIPHER_CTX *, const unsigned char *, const unsigned char *, int),
           int (*do_cipher_fn)(EVP_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t))
{
    EVP_CIPHER *cipher = EVP_CIPHER_meth_new(nid, 1, GOST_CIPHER_KEY_LEN);
    if (cipher == NULL)
        return NULL;
    /* OpenSSL calls init also without a key, leaves the IV to it, adds no padding, asks the
     * control for random keys and lets the control refuse copies of a context. */
    const unsigned long flags = mode | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT |
                                EVP_CIPH_NO_PADDING | EVP_CIPH_RAND_KEY | EVP_CIPH_CUSTOM_COPY;
    if (!EVP_CIPHER_meth_set_iv_length(cipher, GOST_CIPHER_IV_LEN) ||
        !EVP_CIPHER_meth_set_flags(cipher, flags) || !EVP_CIPHER_meth_set_init(cipher, init) ||
        !EVP_CIPHER_meth_set_do_cipher(cipher, do_cipher_fn) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, gost_cipher_cleanup) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(gost_cipher_ctx)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, gost_cipher_asn1_params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, gost_cipher_asn1_params) ||
        !EVP_CIPHER_meth_set_ctrl(cipher, gost_cipher_ctl)) {
        EVP_CIPHER_meth_free(cipher);
        return NULL;
    }
    return cipher;
}

} // namespace

EVP_CIPHER *gost_cipher_cfb_new(void)
{
    return cipher_new(NID_id_Gost28147_89, EVP_CIPH_CFB_MODE, gost_cipher_init, gost_cipher_do_cfb);
}

EVP_CIPHER *gost_cipher_cnt_new(void)
{
    return cipher_new(NID_gost89_cnt, EVP_CIPH_OFB_MODE, gost_cipher_init_cpa, gost_cipher_do_cnt);
}
