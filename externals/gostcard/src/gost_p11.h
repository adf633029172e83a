/*
 * gostcard: the PKCS#11 layer under the engine's operations and the frame of their records.
 *
 * - gost_outcome writes the "PASSED" or "FAILED" record of a function once, when it returns.
 * - gost_session owns a short-lived session of the context's slot and closes it on every path.
 * - Object searches (all at once, or one step at a time for a listing), attribute reads with
 *   their length checks, and the session secret keys of the ciphers, the MAC and key transport.
 *
 * Every helper writes its records for the function it works for, named by a gost_where
 * (GOST_HERE in that function), so that a record reads as if that function had made the call:
 * "C_FindObjectsInit failed - CKR_..." under the caller's name, source file and line.
 *
 * A typical token operation:
 *
 *     GOST_LOG_STARTED(ctx);
 *     GOST_OUTCOME(outcome, ctx);          // "FAILED" on every early return
 *     gost_session session(ctx, GOST_HERE);
 *     if (!session.open())
 *         return 0;                        // "C_OpenSession failed - ..." and "FAILED"
 *     ... token calls on session.get(), each failure recorded and returned ...
 *     if (!session.close())                // a close that fails fails the operation
 *         return 0;
 *     return outcome.pass();               // "PASSED"
 *
 * The guards are released in the reverse order of their making: the session is closed before the
 * outcome is written. A caller that keeps one session over several steps hands session.get() to
 * each of them (every helper here takes the session it works in).
 *
 * The frequent operations take a kept session instead (open_kept): one that an earlier operation
 * gave back, else a new one. close() gives it back for the next operation; a failure path, which
 * ends the guard without close(), closes it, so that no half-done search or operation stays on a
 * kept session. The first token call on a kept session goes through renew(): a kept session that
 * the token has forgotten meanwhile (taken out and put back, or its sessions closed by another
 * hand) is replaced by a new one and the call made again, as if the session had been opened for
 * the operation; unless the instance held a login, which went with the sessions: then the
 * operation fails. Either way the instance reports the loss (TOKEN_LOST), and the core library
 * starts the slot anew.
 */
#ifndef GOSTCARD_GOST_P11_H
#define GOSTCARD_GOST_P11_H

#include "gost_lcl.h"

/* The function records are written for: its source file, name and line. */
struct gost_where {
    const char *src;
    const char *func;
    int line;
};
#define GOST_HERE (gost_where{GOST_SRC, __func__, __LINE__})
/* On behalf of another function (a worker shared by several entry points). */
#define GOST_HERE_AS(func) (gost_where{GOST_SRC, (func), __LINE__})

/* CK_BBOOL values for templates (their addresses go into CK_ATTRIBUTE). */
inline constexpr CK_BBOOL ck_true = CK_TRUE;
inline constexpr CK_BBOOL ck_false = CK_FALSE;

/* ------------------------------------------------------------------------------------------ */
/* Records                                                                                     */

/* The "PASSED" or "FAILED" information record of a function that does token, key or store work,
 * written when the guard ends: "PASSED" after pass(), "FAILED" otherwise. dismiss() leaves both
 * out (a path that ends without either). Made after "STARTED" and before the guards of what the
 * function makes, so that their records come first. */
class gost_outcome {
  public:
    gost_outcome(const gost_engine_ctx *ctx, gost_where where) : ctx_(ctx), where_(where)
    {
    }
    /* The same for a function whose records carry texts of their own in place of "PASSED" and
     * "FAILED" (such as "pub_encode_gost01 PASSED"). */
    gost_outcome(const gost_engine_ctx *ctx, gost_where where, const char *passed_text,
                 const char *failed_text)
        : ctx_(ctx), where_(where), passed_text_(passed_text), failed_text_(failed_text)
    {
    }
    ~gost_outcome();
    gost_outcome(const gost_outcome &) = delete;
    gost_outcome &operator=(const gost_outcome &) = delete;

    /* Marks the function passed; answers 1, its result. */
    int pass()
    {
        state_ = passed;
        return 1;
    }
    void dismiss()
    {
        state_ = silent;
    }

  private:
    enum { failed, passed, silent };
    const gost_engine_ctx *ctx_;
    gost_where where_;
    const char *passed_text_ = "PASSED";
    const char *failed_text_ = "FAILED";
    int state_ = failed;
};
#define GOST_OUTCOME(name, ctx) gost_outcome name((ctx), GOST_HERE)

/* The outcome of a PKCS#11 call: 1 for CKR_OK, else 0 after writing "<call> failed - <CKR name>"
 * for `where`. */
int gost_check_rv(const gost_engine_ctx *ctx, const char *call, CK_RV rv, gost_where where);
#define GOST_CHECK_RV(ctx, call, rv) gost_check_rv((ctx), (call), (rv), GOST_HERE)

/* ------------------------------------------------------------------------------------------ */
/* Sessions                                                                                    */

/* Opens a short-lived session on the context's slot with its session flags (no application
 * data, no notification callback). CKR_CRYPTOKI_NOT_INITIALIZED when no function list is set. */
CK_RV gost_open_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE *session);
/* Closes a session; a failure is written "C_CloseSession failed - %s". 1 closed, 0 failed. */
int gost_close_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, gost_where where);

/* A short-lived session of the context's slot, owned by the guard: closed when the guard ends
 * (one attempt) unless it was closed or released before. Records go to `where`. */
class gost_session {
  public:
    gost_session(const gost_engine_ctx *ctx, gost_where where) : ctx_(ctx), where_(where)
    {
    }
    ~gost_session();
    gost_session(gost_session &&other) noexcept;
    gost_session(const gost_session &) = delete;
    gost_session &operator=(const gost_session &) = delete;
    gost_session &operator=(gost_session &&) = delete;

    /* Opens the session; a refusal is written "C_OpenSession failed - %s". 1 open, 0 failed. */
    int open();
    /* Takes the session the context gave back last, or opens one as open() does. The guard then
     * gives it back at close() instead of closing it. 1 or 0. */
    int open_kept();
    /* After the first token call on the session answered `rv`: when the session was taken from
     * the kept ones and the token answers that it is gone, every kept session is dropped, the
     * instance notes the loss (token_lost) and a new one is opened; 1, and the caller makes its
     * call once more on get(). When that open is refused it is written ("C_OpenSession failed -
     * %s") and lost() tells: the caller fails without a record of the call. While the instance
     * holds a login no session is opened (the login went with the token's sessions): 0, and the
     * caller fails with the token's answer. 0 in every other case. */
    int renew(CK_RV rv);
    bool lost() const
    {
        return lost_;
    }
    CK_SESSION_HANDLE get() const
    {
        return handle_;
    }
    /* The serial number the session got when it was opened (handles found in a session are kept
     * with it, gost_keys.h); 0 without a session. */
    unsigned long serial() const
    {
        return serial_;
    }
    /* Closes the session now (nothing to do: 1), or gives a kept session back. The session
     * counts as gone afterwards, also when the token refused. 1 closed, 0 failed. */
    int close();
    /* Closes the session now, a kept one included (it holds something the next operation must
     * not meet). 1 closed, 0 failed. */
    int close_now()
    {
        kept_ = false;
        return close();
    }
    /* close(), and when the token refuses, one more attempt. 1 when the first attempt succeeded
     * (a second success does not undo the first failure). */
    int close_retry();
    /* Hands the session to another owner; the guard no longer closes it. */
    CK_SESSION_HANDLE release();

  private:
    int open_new();

    const gost_engine_ctx *ctx_;
    gost_where where_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    unsigned long serial_ = 0;
    bool kept_ = false;   /* given back at close() */
    bool reused_ = false; /* taken from the kept sessions */
    bool lost_ = false;
};

/* Gives a session back to the context's kept sessions (closing it when they are full); a session
 * handed out by gost_session::release() of a kept session comes back this way. */
void gost_give_back_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                            unsigned long serial);
/* Closes the context's kept sessions (close: the token is asked, without records) or forgets them
 * (they are closed already: CLOSE_SESSION closed every session of the slot). */
void gost_drop_kept_sessions(const gost_engine_ctx *ctx, bool close);
/* Whether a token answer says that a session is gone: the session handle is unknown or closed,
 * or the token was taken out. */
bool gost_session_gone(CK_RV rv);

/* ------------------------------------------------------------------------------------------ */
/* Objects                                                                                     */

/* The three steps of a search, each writing its failure ("C_FindObjectsInit failed - %s", ...).
 * gost_find_next fetches up to `capacity` handles into `handles` (their number into *found, never
 * more than `capacity`). 1 done, 0 failed. */
int gost_find_init(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, gost_where where);
int gost_find_next(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                   CK_ULONG capacity, CK_ULONG *found, gost_where where);
int gost_find_final(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, gost_where where);
/* A whole search whose objects are visited while it runs: init, one fetch of up to `capacity`
 * handles into `handles`, visit(handle) for each in order until one answers 0, and final (also
 * after a failure). 1 when every step and every visit succeeded, else 0. */
template <typename Visit>
int gost_find_each(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, CK_OBJECT_HANDLE *handles, CK_ULONG capacity, gost_where where,
                   Visit visit)
{
    if (!gost_find_init(ctx, session, tmpl, count, where))
        return 0;
    CK_ULONG found = 0;
    int ok = gost_find_next(ctx, session, handles, capacity, &found, where);
    for (CK_ULONG i = 0; ok && i < found; ++i)
        ok = visit(handles[i]);
    if (!gost_find_final(ctx, session, where))
        ok = 0;
    return ok;
}
/* gost_find_init as the first token call on a kept session (gost_session::renew): 0 also when the
 * session was lost (then "C_OpenSession failed" is the record). */
int gost_find_init(const gost_engine_ctx *ctx, gost_session &session, CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, gost_where where);
/* A whole search: init, one fetch of up to `capacity` handles, final (also after a failed
 * fetch). 1 with *found set, 0 failed. */
int gost_find_objects(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE *handles, CK_ULONG capacity, CK_ULONG *found,
                      gost_where where);
/* The first object that matches the template; CK_INVALID_HANDLE when the search fails or finds
 * none ("num_of_find_objects = 0"). The second form searches as the first token call on a kept
 * session. */
CK_OBJECT_HANDLE gost_find_one(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE *tmpl, CK_ULONG count, gost_where where);
CK_OBJECT_HANDLE gost_find_one(const gost_engine_ctx *ctx, gost_session &session,
                               CK_ATTRIBUTE *tmpl, CK_ULONG count, gost_where where);

/* C_GetAttributeValue of `count` attributes (each with its buffer and its room); a failure is
 * written "C_GetAttributeValue failed - %s". The lengths are the caller's to check. 1 or 0. */
int gost_read_attrs(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE *attrs, CK_ULONG count, gost_where where);
/* One attribute (pValue NULL: its length only) whose length must lie within [min_len, max_len]
 * and, with a buffer, within its room; a length outside is written "<bad_length> - %lu". 1 with
 * attr->ulValueLen the length, or 0. */
int gost_read_attr(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE *attr, CK_ULONG min_len, CK_ULONG max_len, const char *bad_length,
                   gost_where where);

/* ------------------------------------------------------------------------------------------ */
/* Keys                                                                                        */

/* Makes a GOST 28147-89 secret key in `session` that ends with the session: C_GenerateKey
 * (CKM_GOST28147_KEY_GEN, template CKA_GOST28147_PARAMS = `params`), then C_SetAttributeValue of
 * CKA_VALUE with the 32 key bytes. Writes "STARTED", the failing call and "PASSED" or "FAILED"
 * for `where` (never the key). 1 with the handle, or 0 ("Bad input\n" printed for a missing
 * argument). */
int gost_make_secret_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *params, CK_ULONG params_len, const unsigned char *key,
                         CK_OBJECT_HANDLE *handle, gost_where where);

/* gost_make_secret_key with the context's cipher parameter set (cipher_params): the keys of the
 * MAC and of key transport. */
int gost_make_cipher_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *key, CK_OBJECT_HANDLE *handle, gost_where where);

#endif /* GOSTCARD_GOST_P11_H */
