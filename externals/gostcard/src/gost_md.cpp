/*
 * gostcard: GOST R 34.11-94 digest (NID 809) computed on the token.
 *
 * Updates only collect the data in memory; the final opens one token session, digests all the
 * collected data with CKM_GOSTR3411 and the instance's hash parameter set, and closes the
 * session. Nothing is computed in software.
 */
#include <string.h>

#include "gost_md.h"
#include "gost_p11.h"

namespace {

#define GOST_DIGEST_BUF_SIZE 1024

/* Per-context data (the digest context's md_data). The data of the digest is `buf` (first
 * `buf_len` bytes) followed by `ovf` (first `ovf_len` bytes); `ovf` holds data only when `buf`
 * is full. */
typedef struct gost_digest_data {
    unsigned char buf[GOST_DIGEST_BUF_SIZE];
    size_t buf_len;
    unsigned char *ovf; /* the bytes of a shared block (below); NULL while there is none */
    size_t ovf_cap;
    size_t ovf_len;
    int started; /* 1 after init, 0 after a successful final or a cleanup */
} gost_digest_data;

/* The overflow data lives in a block with a count of the contexts that hold it: a copy of a digest
 * context shares the block it was copied from (OpenSSL copies a context to finish a signature's
 * digest while the original stays in its chain, and the data may be the whole message), and a
 * context that adds data to a shared block first takes a block of its own. */
typedef struct gost_digest_block {
    size_t holders;
    size_t reserved; /* keeps the bytes that follow aligned as malloc's */
} gost_digest_block;

static_assert(sizeof(CK_ULONG) >= sizeof(size_t), "PKCS#11 lengths hold any buffer length");

gost_digest_data *digest_data(EVP_MD_CTX *mctx)
{
    return (gost_digest_data *)EVP_MD_CTX_md_data(mctx);
}

gost_digest_block *block_of(unsigned char *ovf)
{
    return (gost_digest_block *)ovf - 1;
}

/* An overflow block of at least this size is kept by the instance when its digest ends, for the
 * next digest's data (up to the largest size kept): large blocks come from fresh mappings of the
 * system, whose pages would otherwise all be faulted in again by every large digest. */
const size_t kSpareMin = (size_t)1 << 20;
const size_t kSpareMax = (size_t)512 << 20;

/* Gives up a context's hold of its overflow block; the last holder frees it, or leaves it to the
 * instance `ctx` as its spare block. Only a digest that the instance finished passes `ctx`: a
 * context that was copied and let go (as a signature's message digest is) frees its block, so
 * that the memory is not held while the caller goes on with what it computed. */
void release_ovf(gost_digest_data *data, gost_engine_ctx *ctx = NULL)
{
    if (data->ovf == NULL)
        return;
    gost_digest_block *block = block_of(data->ovf);
    const size_t cap = data->ovf_cap;
    data->ovf = NULL;
    if (--block->holders != 0)
        return;
    if (ctx != NULL && cap >= kSpareMin && cap <= kSpareMax && cap > ctx->digest_spare_cap) {
        OPENSSL_free(ctx->digest_spare);
        ctx->digest_spare = block;
        ctx->digest_spare_cap = cap;
        return;
    }
    OPENSSL_free(block);
}

void reset_data(gost_digest_data *data, gost_engine_ctx *ctx = NULL)
{
    release_ovf(data, ctx);
    memset(data, 0, sizeof(*data));
}

/* Room for `more` bytes after the overflow data, in a block the context holds alone: a shared
 * block is copied first, and a context without a block takes the instance's spare one. The room
 * at least doubles, so that many small updates do not copy the data over and over. 1, or 0 when
 * memory runs out (the data is left as it was). */
int reserve_ovf(gost_digest_data *data, size_t more, gost_engine_ctx *ctx)
{
    if (data->ovf == NULL && ctx->digest_spare != NULL) {
        gost_digest_block *spare = (gost_digest_block *)ctx->digest_spare;
        spare->holders = 1;
        data->ovf = (unsigned char *)(spare + 1);
        data->ovf_cap = ctx->digest_spare_cap;
        data->ovf_len = 0;
        ctx->digest_spare = NULL;
        ctx->digest_spare_cap = 0;
    }
    const bool shared = data->ovf != NULL && block_of(data->ovf)->holders > 1;
    if (!shared && more <= data->ovf_cap - data->ovf_len)
        return 1;
    if (more > SIZE_MAX - sizeof(gost_digest_block) - data->ovf_len)
        return 0;
    const size_t needed = data->ovf_len + more;
    size_t cap = data->ovf_cap != 0 ? data->ovf_cap : GOST_DIGEST_BUF_SIZE;
    while (cap < needed)
        cap = cap > (SIZE_MAX - sizeof(gost_digest_block)) / 2 ? needed : cap * 2;
    gost_digest_block *block;
    if (shared) {
        block = (gost_digest_block *)OPENSSL_malloc(sizeof(gost_digest_block) + cap);
        if (block == NULL)
            return 0;
        memcpy(block + 1, data->ovf, data->ovf_len);
        --block_of(data->ovf)->holders;
    } else {
        block = (gost_digest_block *)OPENSSL_realloc(data->ovf != NULL ? block_of(data->ovf) : NULL,
                                                     sizeof(gost_digest_block) + cap);
        if (block == NULL)
            return 0;
    }
    block->holders = 1;
    data->ovf = (unsigned char *)(block + 1);
    data->ovf_cap = cap;
    return 1;
}

int gost_digest_init(gost_engine_ctx *ctx, EVP_MD_CTX *mctx)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_digest_data *data = digest_data(mctx);
    if (data == NULL) {
        gost_print("Bad input - md_data is NULL\n");
        outcome.dismiss();
        return 0;
    }
    /* A second init without a final drops the data collected so far. */
    reset_data(data);
    data->started = 1;
    return outcome.pass();
}

/* gost_digest_update; with `shared` (the copy's replay of another context's overflow data, `in`
 * being that data), a context whose own overflow is empty takes a hold of that block instead of
 * copying the bytes. */
int digest_update(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, const void *in, size_t len,
                  const gost_digest_data *shared)
{
    const gost_where where = GOST_HERE_AS("gost_digest_update");
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO, "STARTED");
    gost_outcome outcome(ctx, where);
    gost_digest_data *data = digest_data(mctx);
    if (data == NULL || !data->started) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "%s",
                   data == NULL ? "Bad input - md_data is NULL" : "CTX not inited");
        return 0;
    }
    if (len == 0)
        return outcome.pass();
    if (in == NULL) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "Data is NULL");
        return 0;
    }
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO,
               "Digest update data length: %lu", (unsigned long)len);
    const unsigned char *bytes = (const unsigned char *)in;
    const size_t room = GOST_DIGEST_BUF_SIZE - data->buf_len;
    if (len < room) {
        memcpy(data->buf + data->buf_len, bytes, len);
        data->buf_len += len;
        return outcome.pass();
    }
    const size_t rest = len - room;
    if (shared != NULL && room == 0 && data->ovf == NULL && shared->ovf == in &&
        shared->ovf_len == len) {
        ++block_of(shared->ovf)->holders;
        data->ovf = shared->ovf;
        data->ovf_cap = shared->ovf_cap;
        data->ovf_len = shared->ovf_len;
        return outcome.pass();
    }
    /* Room first: a failed update leaves the collected data as it was. */
    if (rest > 0 && !reserve_ovf(data, rest, ctx)) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR,
                   "OPENSSL_realloc failed");
        return 0;
    }
    memcpy(data->buf + data->buf_len, bytes, room);
    data->buf_len = GOST_DIGEST_BUF_SIZE;
    if (rest > 0) {
        memcpy(data->ovf + data->ovf_len, bytes + room, rest);
        data->ovf_len += rest;
    }
    return outcome.pass();
}

int gost_digest_update(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, const void *in, size_t len)
{
    return digest_update(ctx, mctx, in, len, NULL);
}

int gost_digest_final(gost_engine_ctx *ctx, EVP_MD_CTX *mctx, unsigned char *md)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    GOST_OUTCOME(outcome, ctx);
    gost_digest_data *data = digest_data(mctx);
    if (data == NULL || !data->started) {
        GOST_LOG_ERROR(ctx, data == NULL ? "Bad input - md_data is NULL" : "CTX not inited");
        return 0;
    }
    if (data->buf_len == 0) {
        /* Nothing to digest: no session is opened and the digest stays started. */
        GOST_LOG_ERROR(ctx, "no data to digest");
        outcome.dismiss();
        return 0;
    }
    gost_session session(ctx, GOST_HERE);
    if (!session.open_kept())
        return 0;
    CK_FUNCTION_LIST *p11 = ctx->func_list;
    CK_MECHANISM mechanism = {CKM_GOSTR3411, ctx->hash_params,
                              ctx->hash_params != NULL ? ctx->hash_params_len : 0};
    CK_ULONG md_len = GOST_DIGEST_LEN;
    const char *failed_call = NULL;
    CK_RV rv = p11->C_DigestInit(session.get(), &mechanism);
    if (session.renew(rv))
        rv = p11->C_DigestInit(session.get(), &mechanism);
    if (session.lost())
        return 0;
    if (rv != CKR_OK)
        failed_call = "C_DigestInit";
    else if ((rv = p11->C_DigestUpdate(session.get(), data->buf, data->buf_len)) != CKR_OK)
        failed_call = "C_DigestUpdate";
    else if (data->ovf_len > 0 &&
             (rv = p11->C_DigestUpdate(session.get(), data->ovf, data->ovf_len)) != CKR_OK)
        failed_call = "C_DigestUpdate";
    else if ((rv = p11->C_DigestFinal(session.get(), md, &md_len)) != CKR_OK)
        failed_call = "C_DigestFinal";
    if (failed_call != NULL) {
        /* The data stays, so that the final can be tried again. */
        gost_note_rv(ctx, rv);
        GOST_LOG_ERROR(ctx, "%s failed - %s", failed_call, ckr_name(rv));
        return 0;
    }
    GOST_LOG_HEX(ctx, md, GOST_DIGEST_LEN, "Digest final MD");
    reset_data(data, ctx);
    /* The output holds the result, but a session that would not close is a failure. */
    if (!session.close_retry())
        return 0;
    return outcome.pass();
}

/* Called after OpenSSL has duplicated the source's data into the target's, so that the target's
 * `ovf` may be the source's buffer: the target gets buffers of its own holding the same data. */
int gost_digest_copy(gost_engine_ctx *ctx, EVP_MD_CTX *to, EVP_MD_CTX *from)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (to == from)
        return outcome.pass();
    GOST_LOG_INFO(ctx, "FROM ctx =%p -> TO ctx %p", (void *)from, (void *)to);
    gost_digest_data *source = digest_data(from);
    if (source == NULL) {
        outcome.dismiss();
        return 1;
    }
    gost_digest_data *target = digest_data(to);
    if (target == NULL) {
        GOST_LOG_ERROR(ctx, "to_digest_ctx is NULL");
        return 0;
    }
    /* The target's own block goes; the source's block (which OpenSSL's duplication put into
     * the target) holds no count of the target's yet. */
    if (target->ovf != NULL && target->ovf != source->ovf)
        release_ovf(target);
    memset(target, 0, sizeof(*target));
    if (source->started) {
        if (!gost_digest_init(ctx, to)) {
            GOST_LOG_ERROR(ctx, "gost_digest_init failed");
            return 0;
        }
        /* The replay of the source's data: its first 1024 bytes copied, its overflow data
         * shared until one of the two adds data. */
        if ((source->buf_len > 0 && !gost_digest_update(ctx, to, source->buf, source->buf_len)) ||
            (source->ovf_len > 0 && !digest_update(ctx, to, source->ovf, source->ovf_len, source)))
            return 0;
    }
    return outcome.pass();
}

int gost_digest_cleanup(gost_engine_ctx *ctx, EVP_MD_CTX *mctx)
{
    GOST_LOG_INFO(ctx, "STARTED ctx = %p", (void *)mctx);
    gost_digest_data *data = digest_data(mctx);
    if (data == NULL) {
        GOST_LOG_PASSED(ctx);
        return 1;
    }
    if (data->ovf != NULL)
        GOST_LOG_INFO(ctx, "digest_ctx->buff = %p", (void *)data->ovf);
    reset_data(data);
    GOST_LOG_PASSED(ctx);
    return 1;
}

/* OpenSSL's entry points. */

int md_cleanup(EVP_MD_CTX *mctx)
{
    gost_engine_ctx *ctx = gost_md_ctx_engine(mctx);
    if (ctx == NULL) {
        /* The buffer is released even when no record can be written. */
        gost_digest_data *data = mctx != NULL ? digest_data(mctx) : NULL;
        if (data != NULL)
            reset_data(data);
        return 0;
    }
    return gost_digest_cleanup(ctx, mctx);
}

} // namespace

void gost_digest_forget_spare(gost_engine_ctx *ctx)
{
    if (ctx == NULL)
        return;
    OPENSSL_free(ctx->digest_spare);
    ctx->digest_spare = NULL;
    ctx->digest_spare_cap = 0;
}

gost_engine_ctx *gost_md_ctx_engine(EVP_MD_CTX *mctx)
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

int gost_buf_reserve(unsigned char **buf, size_t *cap, size_t len, size_t more)
{
    if (more <= *cap - len)
        return 1;
    if (more > SIZE_MAX - len)
        return 0;
    size_t needed = len + more;
    size_t grown_cap = *cap != 0 ? *cap : 1024;
    while (grown_cap < needed)
        grown_cap = grown_cap > SIZE_MAX / 2 ? needed : grown_cap * 2;
    unsigned char *grown = (unsigned char *)OPENSSL_realloc(*buf, grown_cap);
    if (grown == NULL)
        return 0;
    *buf = grown;
    *cap = grown_cap;
    return 1;
}

EVP_MD *gost_md_gost94_new(int instance)
{
    return gost_md_new<gost_digest_init, gost_digest_update, gost_digest_final, gost_digest_copy>(
        instance, NID_id_GostR3411_94, GOST_DIGEST_LEN, 32, sizeof(gost_digest_data), md_cleanup,
        NULL);
}
