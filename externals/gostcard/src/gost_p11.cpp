/*
 * gostcard: the PKCS#11 layer under the engine's operations (see gost_p11.h).
 */
#include "gost_p11.h"

namespace {

/* A failed PKCS#11 call, written for `where`: "<call> failed - <CKR name>". */
void log_ckr(const gost_engine_ctx *ctx, const char *call, CK_RV rv, gost_where where)
{
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "%s failed - %s",
               call, ckr_name(rv));
}

void log_info(const gost_engine_ctx *ctx, const char *text, gost_where where)
{
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO, "%s", text);
}

/* The function list of a context, NULL while none is set. */
CK_FUNCTION_LIST *p11(const gost_engine_ctx *ctx)
{
    return ctx != NULL ? ctx->func_list : NULL;
}


} // namespace

/* ------------------------------------------------------------------------------------------ */
/* Records                                                                                     */

int gost_check_rv(const gost_engine_ctx *ctx, const char *call, CK_RV rv, gost_where where)
{
    if (rv == CKR_OK)
        return 1;
    if (ctx != NULL)
        log_ckr(ctx, call, rv, where);
    return 0;
}

gost_outcome::~gost_outcome()
{
    if (ctx_ != NULL && state_ != silent)
        log_info(ctx_, state_ == passed ? "PASSED" : "FAILED", where_);
}

/* ------------------------------------------------------------------------------------------ */
/* Sessions                                                                                    */

CK_RV gost_open_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE *session)
{
    if (ctx == NULL || session == NULL)
        return CKR_ARGUMENTS_BAD;
    *session = CK_INVALID_HANDLE;
    if (ctx->func_list == NULL)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return ctx->func_list->C_OpenSession(ctx->slot_id, ctx->session_flags, NULL, NULL, session);
}

int gost_close_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, gost_where where)
{
    if (ctx == NULL)
        return 0;
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_CloseSession(session) : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_CloseSession", rv, where);
}

gost_session::gost_session(gost_session &&other) noexcept
    : ctx_(other.ctx_), where_(other.where_), handle_(other.handle_)
{
    other.handle_ = CK_INVALID_HANDLE;
}

int gost_session::open()
{
    close();
    if (gost_check_rv(ctx_, "C_OpenSession", gost_open_session(ctx_, &handle_), where_))
        return 1;
    /* Whatever a refusing token left in the handle is not a session. */
    handle_ = CK_INVALID_HANDLE;
    return 0;
}

int gost_session::close()
{
    if (handle_ == CK_INVALID_HANDLE)
        return 1;
    return gost_close_session(ctx_, release(), where_);
}

int gost_session::close_retry()
{
    if (handle_ == CK_INVALID_HANDLE)
        return 1;
    const CK_SESSION_HANDLE handle = release();
    if (gost_close_session(ctx_, handle, where_))
        return 1;
    gost_close_session(ctx_, handle, where_);
    return 0;
}

CK_SESSION_HANDLE gost_session::release()
{
    const CK_SESSION_HANDLE handle = handle_;
    handle_ = CK_INVALID_HANDLE;
    return handle;
}

/* ------------------------------------------------------------------------------------------ */
/* Objects                                                                                     */

int gost_find_init(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, gost_where where)
{
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_FindObjectsInit(session, tmpl, count)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_FindObjectsInit", rv, where);
}

int gost_find_next(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                   CK_OBJECT_HANDLE *handles, CK_ULONG capacity, CK_ULONG *found,
                   gost_where where)
{
    *found = 0;
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_FindObjects(session, handles, capacity, found)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!gost_check_rv(ctx, "C_FindObjects", rv, where)) {
        *found = 0;
        return 0;
    }
    /* A token that reports more than it was given room for is not believed beyond it. */
    if (*found > capacity)
        *found = capacity;
    return 1;
}

int gost_find_final(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, gost_where where)
{
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_FindObjectsFinal(session)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_FindObjectsFinal", rv, where);
}

int gost_find_objects(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE *handles, CK_ULONG capacity,
                      CK_ULONG *found, gost_where where)
{
    *found = 0;
    CK_ULONG seen = 0;
    if (!gost_find_each(ctx, session, tmpl, count, handles, capacity, where,
                        [&seen](CK_OBJECT_HANDLE) {
                            ++seen;
                            return 1;
                        }))
        return 0;
    *found = seen;
    return 1;
}

CK_OBJECT_HANDLE gost_find_one(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE *tmpl, CK_ULONG count, gost_where where)
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (!gost_find_objects(ctx, session, tmpl, count, &handle, 1, &found, where))
        return CK_INVALID_HANDLE;
    if (found != 1) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR,
                   "num_of_find_objects = %d", (int)found);
        return CK_INVALID_HANDLE;
    }
    return handle;
}

int gost_read_attrs(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE *attrs, CK_ULONG count,
                    gost_where where)
{
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_GetAttributeValue(session, object, attrs, count)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_GetAttributeValue", rv, where);
}

int gost_read_attr(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                   CK_OBJECT_HANDLE object, CK_ATTRIBUTE *attr, CK_ULONG min_len,
                   CK_ULONG max_len, const char *bad_length, gost_where where)
{
    const CK_ULONG room = attr->ulValueLen;
    if (!gost_read_attrs(ctx, session, object, attr, 1, where))
        return 0;
    const CK_ULONG len = attr->ulValueLen;
    if (len < min_len || len > max_len || (attr->pValue != NULL && len > room)) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "%s - %lu",
                   bad_length, (unsigned long)len);
        return 0;
    }
    return 1;
}

/* ------------------------------------------------------------------------------------------ */
/* Keys                                                                                        */

int gost_make_cipher_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *key, CK_OBJECT_HANDLE *handle, gost_where where)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    return gost_make_secret_key(ctx, session, ctx->cipher_params, ctx->cipher_params_len, key,
                                handle, where);
}

int gost_make_secret_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *params, CK_ULONG params_len,
                         const unsigned char *key, CK_OBJECT_HANDLE *handle, gost_where where)
{
    if (ctx == NULL || key == NULL || handle == NULL || session == CK_INVALID_HANDLE ||
        ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    log_info(ctx, "STARTED", where);
    gost_outcome outcome(ctx, where);
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, NULL, 0};
    CK_ATTRIBUTE tmpl = {CKA_GOST28147_PARAMS, (void *)params, params_len};
    if (!gost_check_rv(ctx, "C_GenerateKey",
                 ctx->func_list->C_GenerateKey(session, &mechanism, &tmpl, 1, handle), where))
        return 0;
    CK_ATTRIBUTE value = {CKA_VALUE, (void *)key, 32};
    /* A refused value leaves the generated object to the end of the session. */
    if (!gost_check_rv(ctx, "C_SetAttributeValue",
                 ctx->func_list->C_SetAttributeValue(session, *handle, &value, 1), where))
        return 0;
    return outcome.pass();
}
