/*
 * gostcard: what the digest (gost_md.cpp) and the MAC digest (gost_imito.cpp) share: OpenSSL's
 * entry points of a digest method made from the functions that do the work with an instance's
 * context, one update function per instance (it tells the instance of a digest context), and the
 * growing buffer in which both collect their data until the final.
 */
#ifndef GOSTCARD_GOST_MD_H
#define GOSTCARD_GOST_MD_H

#include <array>
#include <utility>

#include "gost_lcl.h"

/* The context of the instance whose digest serves a digest context; prints "Bad input\n" (NULL
 * context) or "ENGINE_get_ex_data failed\n" and gives NULL when there is none (gost_md.cpp). */
gost_engine_ctx *gost_md_ctx_engine(EVP_MD_CTX *mctx);

/* Releases the overflow block an instance kept from its last large digest (gost_md.cpp). */
void gost_digest_forget_spare(gost_engine_ctx *ctx);

/* Makes room for `more` further bytes in a buffer of `*cap` bytes of which `len` are used. The
 * capacity starts at 1024 and at least doubles, so collecting data in many small updates costs
 * linear time. 1 done; 0 when there is no memory, the buffer staying as it was (gost_md.cpp). */
int gost_buf_reserve(unsigned char **buf, size_t *cap, size_t len, size_t more);

/* OpenSSL's entry points of the digest and the MAC digest, made from the functions that do the
 * work with the instance's context. */
template <int (*Init)(gost_engine_ctx *, EVP_MD_CTX *)> int gost_md_init_entry(EVP_MD_CTX *mctx)
{
    gost_engine_ctx *ctx = gost_md_ctx_engine(mctx);
    return ctx != NULL ? Init(ctx, mctx) : 0;
}

template <int (*Final)(gost_engine_ctx *, EVP_MD_CTX *, unsigned char *)>
int gost_md_final_entry(EVP_MD_CTX *mctx, unsigned char *out)
{
    if (mctx == NULL || out == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    gost_engine_ctx *ctx = gost_md_ctx_engine(mctx);
    return ctx != NULL ? Final(ctx, mctx, out) : 0;
}

template <int (*Copy)(gost_engine_ctx *, EVP_MD_CTX *, EVP_MD_CTX *)>
int gost_md_copy_entry(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    if (to == NULL || from == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    EVP_MD_CTX *source = (EVP_MD_CTX *)from;
    gost_engine_ctx *ctx = gost_md_ctx_engine(source);
    return ctx != NULL ? Copy(ctx, to, source) : 0;
}

/* Each instance's digest has an update function of its own: OpenSSL keeps the serving digest's
 * update function in the context, which tells the instance to every other entry point. */
typedef int (*gost_md_update_fn)(EVP_MD_CTX *, const void *, size_t);

template <int (*Update)(gost_engine_ctx *, EVP_MD_CTX *, const void *, size_t), int N>
int gost_md_update_entry(EVP_MD_CTX *mctx, const void *in, size_t len)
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
    return Update(ctx, mctx, in, len);
}

template <int (*Update)(gost_engine_ctx *, EVP_MD_CTX *, const void *, size_t), size_t... I>
constexpr std::array<gost_md_update_fn, sizeof...(I)>
gost_md_update_table(std::index_sequence<I...>)
{
    return {{&gost_md_update_entry<Update, (int)I>...}};
}

/* New digest for the instance with the given registry index (or GOST_NO_INSTANCE), with
 * OpenSSL's entry points made from the functions that do the work; no control function when
 * `ctrl` is NULL. NULL on failure. */
template <int (*Init)(gost_engine_ctx *, EVP_MD_CTX *),
          int (*Update)(gost_engine_ctx *, EVP_MD_CTX *, const void *, size_t),
          int (*Final)(gost_engine_ctx *, EVP_MD_CTX *, unsigned char *),
          int (*Copy)(gost_engine_ctx *, EVP_MD_CTX *, EVP_MD_CTX *)>
EVP_MD *gost_md_new(int instance, int nid, int result_size, int block_size, int data_size,
                    int (*cleanup)(EVP_MD_CTX *), int (*ctrl)(EVP_MD_CTX *, int, int, void *))
{
    static const std::array<gost_md_update_fn, GOST_MAX_INSTANCES + 1> updates =
        gost_md_update_table<Update>(std::make_index_sequence<GOST_MAX_INSTANCES + 1>{});
    if (instance < 0 || instance > GOST_NO_INSTANCE)
        return NULL;
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);
    if (md == NULL)
        return NULL;
    if (!EVP_MD_meth_set_result_size(md, result_size) ||
        !EVP_MD_meth_set_input_blocksize(md, block_size) ||
        !EVP_MD_meth_set_app_datasize(md, data_size) || !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, gost_md_init_entry<Init>) ||
        !EVP_MD_meth_set_update(md, updates[instance]) ||
        !EVP_MD_meth_set_final(md, gost_md_final_entry<Final>) ||
        !EVP_MD_meth_set_copy(md, gost_md_copy_entry<Copy>) ||
        !EVP_MD_meth_set_cleanup(md, cleanup) ||
        (ctrl != NULL && !EVP_MD_meth_set_ctrl(md, ctrl))) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}

#endif /* GOSTCARD_GOST_MD_H */
