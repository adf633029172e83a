/*
 * gostcard: the PKCS#11 layer under the engine's operations (see gost_p11.h).
 */
#include "gost_p11.h"

namespace {

/* A failed PKCS#11 call, written for `where`: "<call> failed - <CKR name>". */
void log_ckr(const gost_engine_ctx *ctx, const char *call, CK_RV rv, gost_where where)
{
    // Every failed call checked through gost_check_rv passes here first, so an answer saying the
    // session or token is gone marks the instance lost even when the caller only looks at the 0.
    gost_note_rv(ctx, rv);
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "%s failed - %s", call,
               ckr_name(rv));
}

void log_info(const gost_engine_ctx *ctx, const char *text, gost_where where)
{
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO, "%s", text);
}

/* The function list of a context, NULL while none is set. */
CK_FUNCTION_LIST *p11(const gost_engine_ctx *ctx)
{
    // A missing context or function list gives NULL, which each caller turns into
    // CKR_CRYPTOKI_NOT_INITIALIZED, so that case fails and is recorded like any token refusal.
    return ctx != NULL ? ctx->func_list : NULL;
}

} // namespace

/* ------------------------------------------------------------------------------------------ */
/* Records                                                                                     */

void gost_note_rv(const gost_engine_ctx *ctx, CK_RV rv)
{
    // CKR_USER_NOT_LOGGED_IN counts as a loss only while the instance believes it holds a login:
    // the token has dropped that login behind its back.
    if (ctx != NULL && (gost_session_gone(rv) || (rv == CKR_USER_NOT_LOGGED_IN && ctx->logged_in)))
        ctx->token_lost = 1;
}

int gost_check_rv(const gost_engine_ctx *ctx, const char *call, CK_RV rv, gost_where where)
{
    if (rv == CKR_OK)
        return 1;
    // Without a context the failure still answers 0, but nothing is written and no loss is noted.
    if (ctx != NULL)
        log_ckr(ctx, call, rv, where);
    return 0;
}

gost_outcome::~gost_outcome()
{
    // A guard made with a NULL context writes nothing; otherwise the text is chosen by the state
    // at return, so every early return before pass() writes the failed text.
    if (ctx_ != NULL && state_ != silent)
        log_info(ctx_, state_ == passed ? passed_text_ : failed_text_, where_);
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
    // A missing function list counts as a failed close and is recorded under C_CloseSession.
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_CloseSession(session) : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_CloseSession", rv, where);
}

gost_session::gost_session(gost_session &&other) noexcept
    : ctx_(other.ctx_), where_(other.where_), handle_(other.handle_), serial_(other.serial_),
      kept_(other.kept_), reused_(other.reused_), lost_(other.lost_)
{
    // The moved-from guard is left with no handle and no kept mark, so its destructor does nothing
    // and only the new owner closes or gives back the session.
    other.handle_ = CK_INVALID_HANDLE;
    other.kept_ = false;
}

gost_session::~gost_session()
{
    /* A kept session that was not given back ends with a failure: it is closed, so that nothing
     * the failed operation left on it (an active search or operation) meets the next one. */
    kept_ = false;
    close();
}

int gost_session::open_new()
{
    if (gost_check_rv(ctx_, "C_OpenSession", gost_open_session(ctx_, &handle_), where_)) {
        // Serials come from a pre-incremented counter on the context, so the first session gets 1
        // and 0 stays free to mean no session.
        serial_ = ++ctx_->session_serial;
        return 1;
    }
    /* Whatever a refusing token left in the handle is not a session. */
    handle_ = CK_INVALID_HANDLE;
    serial_ = 0;
    return 0;
}

int gost_session::open()
{
    close();
    kept_ = false;
    reused_ = false;
    return open_new();
}

int gost_session::open_kept()
{
    close();
    lost_ = false;
    kept_ = true;
    // The kept sessions form a stack: with kept_count 3 the session at index 2 is taken and the
    // count drops to 2, so the one given back last is reused first.
    if (ctx_ != NULL && ctx_->kept_count > 0) {
        const int top = --ctx_->kept_count;
        handle_ = ctx_->kept_sessions[top];
        serial_ = ctx_->kept_serials[top];
        reused_ = true;
        return 1;
    }
    reused_ = false;
    return open_new();
}

int gost_session::renew(CK_RV rv)
{
    // Only a session taken from the kept ones is renewed; a freshly opened session that fails, or
    // one failing for another reason, is a real failure for the caller.
    if (rv == CKR_OK || !reused_ || !gost_session_gone(rv))
        return 0;
    /* The token forgot the kept sessions: the others are gone as well. */
    handle_ = CK_INVALID_HANDLE;
    // The handle is cleared first so the session being replaced is not given back; the other kept
    // handles are closed on the token without records, since they belong to the same forgotten
    // set.
    gost_drop_kept_sessions(ctx_, true);
    reused_ = false;
    gost_note_rv(ctx_, rv);
    /* The login went with them: a new session would serve the operation without it (private
     * objects unseen, a key listing short of its keys). The call fails with the token's answer,
     * and the instance tells the loss (TOKEN_LOST). */
    if (ctx_ != NULL && ctx_->logged_in)
        return 0;
    if (open_new())
        return 1;
    // lost_ lets the caller fail quietly, because the refused C_OpenSession has already been
    // recorded.
    lost_ = true;
    return 0;
}

int gost_session::close()
{
    if (handle_ == CK_INVALID_HANDLE)
        return 1;
    if (kept_) {
        kept_ = false;
        // The serial is copied before release(), which zeroes serial_.
        const unsigned long serial = serial_;
        gost_give_back_session(ctx_, release(), serial);
        return 1;
    }
    // release() runs before the close, so the guard treats the session as gone even when the token
    // refuses to close it.
    return gost_close_session(ctx_, release(), where_);
}

int gost_session::close_retry()
{
    if (handle_ == CK_INVALID_HANDLE)
        return 1;
    if (kept_)
        return close();
    const CK_SESSION_HANDLE handle = release();
    // The result of the second attempt is ignored: the call answers 0 even when it succeeds.
    if (gost_close_session(ctx_, handle, where_))
        return 1;
    gost_close_session(ctx_, handle, where_);
    return 0;
}

CK_SESSION_HANDLE gost_session::release()
{
    const CK_SESSION_HANDLE handle = handle_;
    handle_ = CK_INVALID_HANDLE;
    serial_ = 0;
    return handle;
}

void gost_give_back_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                            unsigned long serial)
{
    if (ctx == NULL || session == CK_INVALID_HANDLE)
        return;
    // When the stack already holds GOST_KEPT_SESSIONS handles, the session is closed instead, and
    // a refusal of that close is neither recorded nor reported.
    if (ctx->kept_count < GOST_KEPT_SESSIONS) {
        ctx->kept_sessions[ctx->kept_count] = session;
        ctx->kept_serials[ctx->kept_count] = serial;
        ++ctx->kept_count;
        return;
    }
    if (p11(ctx) != NULL)
        p11(ctx)->C_CloseSession(session);
}

void gost_drop_kept_sessions(const gost_engine_ctx *ctx, bool close)
{
    if (ctx == NULL)
        return;
    // With close false the loop does not run and the handles are only forgotten by zeroing the
    // count.
    for (int i = 0; close && i < ctx->kept_count; ++i) {
        if (p11(ctx) != NULL)
            p11(ctx)->C_CloseSession(ctx->kept_sessions[i]);
    }
    ctx->kept_count = 0;
}

bool gost_session_gone(CK_RV rv)
{
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT;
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

int gost_find_init(const gost_engine_ctx *ctx, gost_session &session, CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, gost_where where)
{
    // The lambda reads session.get() at each call, so the repeated call after renew() uses the
    // newly opened handle.
    auto init = [&]() {
        return p11(ctx) != NULL ? p11(ctx)->C_FindObjectsInit(session.get(), tmpl, count)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    };
    CK_RV rv = init();
    if (session.renew(rv))
        rv = init();
    // After a lost session the C_FindObjectsInit answer is not recorded; the failed C_OpenSession
    // stands as the record.
    if (session.lost())
        return 0;
    return gost_check_rv(ctx, "C_FindObjectsInit", rv, where);
}

int gost_find_next(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                   CK_ULONG capacity, CK_ULONG *found, gost_where where)
{
    *found = 0;
    // *found is zeroed before the call and again on failure, so a refusing token cannot leave a
    // count behind.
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
    CK_RV rv =
        p11(ctx) != NULL ? p11(ctx)->C_FindObjectsFinal(session) : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_FindObjectsFinal", rv, where);
}

int gost_find_objects(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE *handles, CK_ULONG capacity, CK_ULONG *found,
                      gost_where where)
{
    *found = 0;
    CK_ULONG seen = 0;
    // The visitor always answers 1, so seen ends equal to the number fetched; *found is set only
    // when init, fetch and final all succeed.
    if (!gost_find_each(ctx, session, tmpl, count, handles, capacity, where,
                        [&seen](CK_OBJECT_HANDLE) {
                            ++seen;
                            return 1;
                        }))
        return 0;
    *found = seen;
    return 1;
}

namespace {

/* The rest of a search for one object once it was started: one fetch, the final (also after a
 * failed fetch), and the count checked. */
CK_OBJECT_HANDLE find_one_started(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                  gost_where where)
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    // With room for one handle, found can only be 0 or 1; a template that matches several objects
    // still yields one of them.
    int ok = gost_find_next(ctx, session, &handle, 1, &found, where);
    // The final runs before ok is tested, so the search is ended on the session even after a
    // failed fetch and no active search is left on it.
    if (!gost_find_final(ctx, session, where) || !ok)
        return CK_INVALID_HANDLE;
    // A template that matches nothing arrives here with found 0 and is written
    // "num_of_find_objects = 0".
    if (found != 1) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR,
                   "num_of_find_objects = %d", (int)found);
        return CK_INVALID_HANDLE;
    }
    return handle;
}

} // namespace

CK_OBJECT_HANDLE gost_find_one(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE *tmpl, CK_ULONG count, gost_where where)
{
    if (!gost_find_init(ctx, session, tmpl, count, where))
        return CK_INVALID_HANDLE;
    return find_one_started(ctx, session, where);
}

CK_OBJECT_HANDLE gost_find_one(const gost_engine_ctx *ctx, gost_session &session,
                               CK_ATTRIBUTE *tmpl, CK_ULONG count, gost_where where)
{
    if (!gost_find_init(ctx, session, tmpl, count, where))
        return CK_INVALID_HANDLE;
    return find_one_started(ctx, session.get(), where);
}

int gost_read_attrs(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE *attrs, CK_ULONG count, gost_where where)
{
    CK_RV rv = p11(ctx) != NULL ? p11(ctx)->C_GetAttributeValue(session, object, attrs, count)
                                : CKR_CRYPTOKI_NOT_INITIALIZED;
    return gost_check_rv(ctx, "C_GetAttributeValue", rv, where);
}

int gost_read_attr(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE *attr, CK_ULONG min_len, CK_ULONG max_len, const char *bad_length,
                   gost_where where)
{
    // The room is saved before the call, because C_GetAttributeValue overwrites ulValueLen with
    // the attribute's real length; with room 64, min 32 and max 64, a reported length of 65 is
    // rejected.
    const CK_ULONG room = attr->ulValueLen;
    if (!gost_read_attrs(ctx, session, object, attr, 1, where))
        return 0;
    const CK_ULONG len = attr->ulValueLen;
    // With pValue NULL only the length is asked for, so just min_len and max_len are checked.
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
    // The parameter set comes from the context, so every key made here uses the same set.
    return gost_make_secret_key(ctx, session, ctx->cipher_params, ctx->cipher_params_len, key,
                                handle, where);
}

int gost_make_secret_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *params, CK_ULONG params_len, const unsigned char *key,
                         CK_OBJECT_HANDLE *handle, gost_where where)
{
    // Bad arguments are turned away before "STARTED", so such a call prints a message but writes
    // no records.
    if (ctx == NULL || key == NULL || handle == NULL || session == CK_INVALID_HANDLE ||
        ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    log_info(ctx, "STARTED", where);
    // The guard is made after "STARTED", so each return below until pass() writes "FAILED" after
    // the failing call's own record.
    gost_outcome outcome(ctx, where);
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, NULL, 0};
    CK_ATTRIBUTE tmpl = {CKA_GOST28147_PARAMS, (void *)params, params_len};
    if (!gost_check_rv(ctx, "C_GenerateKey",
                       ctx->func_list->C_GenerateKey(session, &mechanism, &tmpl, 1, handle), where))
        return 0;
    // The length is fixed at 32, so key must point at 32 readable bytes.
    CK_ATTRIBUTE value = {CKA_VALUE, (void *)key, 32};
    /* A refused value leaves the generated object to the end of the session. */
    if (!gost_check_rv(ctx, "C_SetAttributeValue",
                       ctx->func_list->C_SetAttributeValue(session, *handle, &value, 1), where))
        return 0;
    return outcome.pass();
}
