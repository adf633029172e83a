/*
 * gostcard: GOST 28147-89 MAC (NID 815), offered as a digest whose result is the 4-byte MAC.
 *
 * Updates only collect the data in memory; the final opens one token session, makes a session
 * secret key holding the 32-byte MAC key, computes the MAC over all collected data with
 * CKM_GOST28147_MAC and closes the session. The key arrives through EVP_MD_CTRL_SET_KEY (the
 * GOST-MAC key method sends it when a MAC computation starts).
 */
#include <string.h>

#include "gost_lcl.h"

namespace {

/* Per-context data (the digest context's md_data). */
typedef struct gost_imit_data {
    unsigned char key[GOST_MAC_KEY_LEN]; /* kept across init and final; wiped by cleanup */
    int key_set;                         /* 1 once EVP_MD_CTRL_SET_KEY gave a key */
    int started;                         /* 1 after init, 0 after a successful final or cleanup */
    unsigned char *buf;                  /* all data collected since init; NULL while none */
    size_t buf_cap;
    size_t buf_len;
} gost_imit_data;

gost_imit_data *imit_data(EVP_MD_CTX *mctx)
{
    return (gost_imit_data *)EVP_MD_CTX_md_data(mctx);
}

void release_buf(gost_imit_data *data)
{
    OPENSSL_free(data->buf);
    data->buf = NULL;
    data->buf_cap = 0;
    data->buf_len = 0;
}

/* Wipes the whole record, the key included. */
void wipe_data(gost_imit_data *data)
{
    OPENSSL_free(data->buf);
    OPENSSL_cleanse(data, sizeof(*data));
}

int gost_imit_cleanup(gost_engine_ctx *ctx, EVP_MD_CTX *mctx)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    gost_imit_data *data = imit_data(mctx);
    if (data == NULL) {
        GOST_LOG_PASSED(ctx);
        return 1;
    }
    if (data->buf != NULL)
        GOST_LOG_INFO(ctx, "imito_ctx->buff = %p", (void *)data->buf);
    wipe_data(data);
    GOST_LOG_PASSED(ctx);
    return 1;
}

int gost_imit_init_cpa(gost_engine_ctx *ctx, EVP_MD_CTX *mctx)
{
    GOST_LOG_INFO(ctx, "STARTED ctx= %p", (void *)mctx);
    gost_imit_data *data = imit_data(mctx);
    if (data == NULL) {
        GOST_LOG_ERROR(ctx, "Bad input - md_data is NULL.");
        gost_imit_cleanup(ctx, mctx);
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    /* The key stays; data of an unfinished computation is dropped. */
    release_buf(data);
    data->started = 1;
    GOST_LOG_PASSED(ctx);
    return 1;
}

int gost_imit_update(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, const void *in, size_t len)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    gost_imit_data *data = imit_data(mctx);
    if (data == NULL || !data->started) {
        GOST_LOG_ERROR(ctx, data == NULL ? "Bad input - md_data is NULL." : "CTX not inited.");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    if (len == 0)
        return 1;
    if (in == NULL) {
        GOST_LOG_ERROR(ctx, "Data is NULL.");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_DATA_LEN(ctx, "Imito update data", len);
    if (!gost_buf_reserve(&data->buf, &data->buf_cap, data->buf_len, len)) {
        GOST_LOG_ERROR(ctx, "OPENSSL_realloc failed.");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    memcpy(data->buf + data->buf_len, in, len);
    data->buf_len += len;
    GOST_LOG_PASSED(ctx);
    return 1;
}

int gost_imit_final(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, unsigned char *out)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    gost_imit_data *data = imit_data(mctx);
    if (data == NULL) {
        gost_print("Bad input - md_data is NULL\n");
        return 0;
    }
    if (!data->started) {
        gost_print("CTX not inited\n");
        return 0;
    }
    /* Without a key there is nothing to compute under: refuse rather than MAC under whatever
     * the context holds. */
    if (!data->key_set) {
        GOSTerr(GOST_F_GOST_IMIT_FINAL, GOST_R_MAC_KEY_NOT_SET);
        GOST_LOG_ERROR(ctx, "mac key not set");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!GOST_OPEN_SESSION(ctx, &session)) {
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    CK_FUNCTION_LIST *p11 = ctx->func_list;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {CKM_GOST28147_MAC, NULL, 0};
    CK_ULONG mac_len = GOST_MAC_LEN;
    int ok = gost_imito_set_key(ctx, session, data->key, &key);
    if (ok) {
        CK_RV rv;
        if ((rv = p11->C_SignInit(session, &mechanism, key)) != CKR_OK) {
            GOST_LOG_CKR(ctx, "C_SignInit", rv);
            ok = 0;
        } else if ((rv = p11->C_Sign(session, data->buf, data->buf_len, out, &mac_len)) !=
                   CKR_OK) {
            GOST_LOG_CKR(ctx, "C_Sign", rv);
            ok = 0;
        }
    }
    if (!ok) {
        /* The data stays, so that the final can be tried again. */
        GOST_CLOSE_SESSION(ctx, session);
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_HEX(ctx, out, GOST_MAC_LEN, "IMito final MD");
    release_buf(data);
    data->started = 0;
    /* The output holds the result, but a session that would not close is a failure. */
    if (!GOST_CLOSE_SESSION_RETRY(ctx, session)) {
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_PASSED(ctx);
    return 1;
}

int gost_imit_ctrl(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, int code, int arg, void *ptr)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    switch (code) {
    case EVP_MD_CTRL_KEY_LEN:
        if (ptr == NULL)
            break;
        *(int *)ptr = GOST_MAC_KEY_LEN;
        return 1;
    case EVP_MD_CTRL_SET_KEY: {
        if (arg != GOST_MAC_KEY_LEN) {
            GOSTerr(GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_KEY_LENGTH);
            return 0;
        }
        gost_imit_data *data = imit_data(mctx);
        if (data == NULL) {
            gost_print("Bad input - md_data is NULL\n");
            break;
        }
        if (ptr == NULL) {
            GOST_LOG_ERROR(ctx, "Bad input - key is NULL");
            break;
        }
        memcpy(data->key, ptr, GOST_MAC_KEY_LEN);
        data->key_set = 1;
        GOST_LOG_INFO(ctx, "EVP_MD_CTRL_SET_KEY done");
        GOST_LOG_PASSED(ctx);
        return 1;
    }
    default:
        break;
    }
    GOST_LOG_FAILED(ctx);
    return 0;
}

/* Called after OpenSSL has duplicated the source's data into the target's, so that the target's
 * `buf` is the source's buffer: the target gets a buffer of its own with the same data. */
int gost_imit_copy(gost_engine_ctx *ctx, EVP_MD_CTX *to, EVP_MD_CTX *from)
{
    GOST_LOG_STARTED(ctx);
    if (to == from) {
        GOST_LOG_PASSED(ctx);
        return 1;
    }
    GOST_LOG_INFO(ctx, "FROM ctx =%p -> TO ctx %p:\n", (void *)from, (void *)to);
    gost_imit_data *source = imit_data(from);
    if (source == NULL) {
        GOST_LOG_ERROR(ctx, "from_imito_ctx is NULL");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    gost_imit_data *target = imit_data(to);
    if (target == NULL) {
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    if (target->buf != NULL && target->buf != source->buf)
        OPENSSL_free(target->buf);
    OPENSSL_cleanse(target, sizeof(*target));
    memcpy(target->key, source->key, GOST_MAC_KEY_LEN);
    target->key_set = source->key_set;
    if (!source->started) {
        GOST_LOG_PASSED(ctx);
        return 1;
    }
    if (!gost_imit_init_cpa(ctx, to)) {
        GOST_LOG_ERROR(ctx, "gost_imito_init failed");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    if (source->buf_len > 0 && !gost_imit_update(ctx, to, source->buf, source->buf_len)) {
        GOST_LOG_ERROR(ctx, "gost_imito_update failed");
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_PASSED(ctx);
    return 1;
}

/* OpenSSL's entry points. */

int imit_cleanup(EVP_MD_CTX *mctx)
{
    gost_engine_ctx *ctx = gost_md_ctx_engine(mctx);
    if (ctx == NULL) {
        /* The buffer and the key are released even when no record can be written. */
        gost_imit_data *data = mctx != NULL ? imit_data(mctx) : NULL;
        if (data != NULL)
            wipe_data(data);
        return 0;
    }
    return gost_imit_cleanup(ctx, mctx);
}

int imit_ctrl(EVP_MD_CTX *mctx, int code, int arg, void *ptr)
{
    gost_engine_ctx *ctx = gost_md_ctx_engine(mctx);
    return ctx != NULL ? gost_imit_ctrl(ctx, mctx, code, arg, ptr) : 0;
}

} // namespace

int gost_imito_set_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, const unsigned char *key,
                       CK_OBJECT_HANDLE *handle)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    return GOST_MAKE_SECRET_KEY(ctx, session, ctx->cipher_params, ctx->cipher_params_len, key,
                                handle);
}

EVP_MD *gost_md_imit_new(int instance)
{
    return gost_md_new<gost_imit_init_cpa, gost_imit_update, gost_imit_final, gost_imit_copy>(
        instance, NID_id_Gost28147_89_MAC, GOST_MAC_LEN, 8, sizeof(gost_imit_data), imit_cleanup,
        imit_ctrl);
}
