/*
 * gostcard: GOST 28147-89 MAC (NID 815), offered as a digest whose result is the 4-byte MAC.
 *
 * Updates only collect the data in memory; the final opens one token session, makes a session
 * secret key holding the 32-byte MAC key, computes the MAC over all collected data with
 * CKM_GOST28147_MAC and closes the session. The key arrives through EVP_MD_CTRL_SET_KEY (the
 * GOST-MAC key method sends it when a MAC computation starts).
 */
#include <string.h>

#include <array>
#include <utility>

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

gost_engine_ctx *imit_engine(EVP_MD_CTX *mctx)
{
    if (mctx == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    gost_engine_ctx *ctx = gost_ctx_by_md_ctx(mctx);
    if (ctx == NULL)
        gost_print("ENGINE_get_ex_data failed\n");
    return ctx;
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

/* Makes room for `more` further bytes; the capacity at least doubles. */
int reserve_buf(gost_imit_data *data, size_t more)
{
    if (more <= data->buf_cap - data->buf_len)
        return 1;
    if (more > SIZE_MAX - data->buf_len)
        return 0;
    size_t needed = data->buf_len + more;
    size_t cap = data->buf_cap != 0 ? data->buf_cap : 1024;
    while (cap < needed)
        cap = cap > SIZE_MAX / 2 ? needed : cap * 2;
    unsigned char *grown = (unsigned char *)OPENSSL_realloc(data->buf, cap);
    if (grown == NULL)
        return 0;
    data->buf = grown;
    data->buf_cap = cap;
    return 1;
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
    GOST_LOG_HEX(ctx, in, len, "Imito update data");
    if (!reserve_buf(data, len)) {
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
    CK_RV rv = gost_open_session(ctx, &session);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_OpenSession", rv);
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    CK_FUNCTION_LIST *p11 = ctx->func_list;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {CKM_GOST28147_MAC, NULL, 0};
    CK_ULONG mac_len = GOST_MAC_LEN;
    int ok = gost_imito_set_key(ctx, session, data->key, &key);
    if (ok) {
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
    if (!GOST_CLOSE_SESSION(ctx, session) && !GOST_CLOSE_SESSION(ctx, session)) {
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

int imit_init(EVP_MD_CTX *mctx)
{
    gost_engine_ctx *ctx = imit_engine(mctx);
    return ctx != NULL ? gost_imit_init_cpa(ctx, mctx) : 0;
}

int imit_final(EVP_MD_CTX *mctx, unsigned char *out)
{
    if (mctx == NULL || out == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ctx = imit_engine(mctx);
    return ctx != NULL ? gost_imit_final(ctx, mctx, out) : 0;
}

int imit_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    if (to == NULL || from == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    EVP_MD_CTX *source = (EVP_MD_CTX *)from;
    gost_engine_ctx *ctx = imit_engine(source);
    return ctx != NULL ? gost_imit_copy(ctx, to, source) : 0;
}

int imit_cleanup(EVP_MD_CTX *mctx)
{
    gost_engine_ctx *ctx = imit_engine(mctx);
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
    gost_engine_ctx *ctx = imit_engine(mctx);
    return ctx != NULL ? gost_imit_ctrl(ctx, mctx, code, arg, ptr) : 0;
}

/* Each instance's MAC digest has an update function of its own (see gost_md.cpp). */
template <int N>
int imit_update(EVP_MD_CTX *mctx, const void *in, size_t len)
{
    gost_engine_ctx *ctx = gost_ctx_by_instance(N);
    if (mctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    if (ctx == NULL) {
        gost_print("ENGINE_get_ex_data failed\n");
        return 0;
    }
    return gost_imit_update(ctx, mctx, in, len);
}

typedef int (*imit_update_fn)(EVP_MD_CTX *, const void *, size_t);

template <std::size_t... I>
constexpr std::array<imit_update_fn, sizeof...(I)> make_update_table(std::index_sequence<I...>)
{
    return {{&imit_update<(int)I>...}};
}

const std::array<imit_update_fn, GOST_MAX_INSTANCES> imit_updates =
    make_update_table(std::make_index_sequence<GOST_MAX_INSTANCES>{});

} // namespace

int gost_imito_set_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, const unsigned char *key,
                       CK_OBJECT_HANDLE *handle)
{
    if (ctx == NULL || key == NULL || handle == NULL || session == CK_INVALID_HANDLE ||
        ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, NULL, 0};
    CK_ATTRIBUTE params = {CKA_GOST28147_PARAMS, ctx->cipher_params, ctx->cipher_params_len};
    CK_RV rv = ctx->func_list->C_GenerateKey(session, &mechanism, &params, 1, handle);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GenerateKey", rv);
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    CK_ATTRIBUTE value = {CKA_VALUE, (void *)key, GOST_MAC_KEY_LEN};
    rv = ctx->func_list->C_SetAttributeValue(session, *handle, &value, 1);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_SetAttributeValue", rv);
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_PASSED(ctx);
    return 1;
}

EVP_MD *gost_md_imit_new(int instance)
{
    if (instance < 0 || instance >= GOST_MAX_INSTANCES)
        return NULL;
    EVP_MD *md = EVP_MD_meth_new(NID_id_Gost28147_89_MAC, NID_undef);
    if (md == NULL)
        return NULL;
    if (!EVP_MD_meth_set_result_size(md, GOST_MAC_LEN) ||
        !EVP_MD_meth_set_input_blocksize(md, 8) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(gost_imit_data)) ||
        !EVP_MD_meth_set_flags(md, 0) || !EVP_MD_meth_set_init(md, imit_init) ||
        !EVP_MD_meth_set_update(md, imit_updates[instance]) ||
        !EVP_MD_meth_set_final(md, imit_final) || !EVP_MD_meth_set_copy(md, imit_copy) ||
        !EVP_MD_meth_set_cleanup(md, imit_cleanup) || !EVP_MD_meth_set_ctrl(md, imit_ctrl)) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}
