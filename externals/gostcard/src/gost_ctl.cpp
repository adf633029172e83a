/*
 * gostcard: control commands with which the core library configures an engine instance: the
 * PKCS#11 function list, the login session, login and logout, the log directory and level, the
 * hash parameter set of later digests, and the key store method table.
 */
#include <string.h>

#include "gost_keys.h"
#include "gost_p11.h"

/* Commands that take a pointer are internal: ENGINE_ctrl_cmd_string (and so a configuration
 * file) cannot send them, only a caller that passes `i` and `p` itself. */
const ENGINE_CMD_DEFN gost_cmds[] = {
    {GOST_CMD_SET_FUNCTION_LIST, "SET_FUNCTION_LIST", "Set PKCS#11 function list",
     ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CMD_OPEN_SESSION, "OPEN_SESSION", "Open PKCS#11 session", ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CMD_CLOSE_SESSION, "CLOSE_SESSION", "Close PKCS#11 session", ENGINE_CMD_FLAG_STRING},
    {GOST_CMD_MAKE_LOGIN, "MAKE_LOGIN", "Make PKCS#11 login", ENGINE_CMD_FLAG_STRING},
    {GOST_CMD_MAKE_LOGOUT, "MAKE_LOGOUT", "Make PKCS#11 logout", ENGINE_CMD_FLAG_STRING},
    {GOST_CMD_SET_LOG_DIR, "SET_LOG_DIR", "Set egnine LOG directory", 0},
    {GOST_CMD_SET_LOG_LEVEL, "SET_LOG_LEVEL", "Set egnine LOG level", 0},
    {GOST_CMD_SET_HASH_OID, "SET_HASH_OID", "Set OID for HASH", ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CMD_GET_KSTORE_METHOD, "GET_KSTORE_METHOD", "Get key store method",
     ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CMD_LOG_BATCH, "LOG_BATCH", "Hold log records (1) or write them (0)",
     ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CMD_TOKEN_LOST, "TOKEN_LOST", "Whether the token dropped the sessions or the login",
     ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0},
};

namespace {

int set_func_list(ENGINE *e, void *p)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    if (p == NULL) {
        GOST_LOG_ERROR(ctx, "NULL func list pointer");
        return 0;
    }
    ctx->func_list = (CK_FUNCTION_LIST *)p;
    return 1;
}

int check_if_token_in_slot_and_set_slot_and_token_info_to_ctx(gost_engine_ctx *ctx, CK_SLOT_ID slot)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    CK_RV rv = ctx->func_list->C_GetSlotInfo(slot, &ctx->slot_info);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GetSlotInfo", rv);
        return 0;
    }
    if ((ctx->slot_info.flags & CKF_TOKEN_PRESENT) == 0) {
        GOST_LOG_ERROR(ctx, "Token not present in slot %lu", (unsigned long)slot);
        memset(&ctx->slot_info, 0, sizeof(ctx->slot_info));
        return 0;
    }
    ctx->slot_id = slot;
    rv = ctx->func_list->C_GetTokenInfo(slot, &ctx->token_info);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GetTokenInfo", rv);
        return 0;
    }
    return outcome.pass();
}

int open_session(ENGINE *e, CK_SLOT_ID slot, const CK_FLAGS *flags)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    GOST_LOG_INFO(ctx, "open_session STARTED");
    GOST_OUTCOME(outcome, ctx);
    if (ctx->func_list == NULL) {
        GOST_LOG_ERROR(ctx, "func list not set\n");
        return 0;
    }
    /* Sessions kept for another slot or with other flags are not the ones asked for now. */
    if (ctx->kept_count > 0 &&
        (slot != ctx->slot_id || (flags != NULL && *flags != ctx->session_flags)))
        gost_drop_kept_sessions(ctx, true);
    if (flags != NULL)
        ctx->session_flags = *flags;
    if (!check_if_token_in_slot_and_set_slot_and_token_info_to_ctx(ctx, slot)) {
        GOST_LOG_ERROR(ctx, "check_if_token_in_slot_and_set_slot_and_token_info_to_ctx failed");
        return 0;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv =
        ctx->func_list->C_OpenSession(ctx->slot_id, ctx->session_flags, NULL, NULL, &session);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_OpenSession", rv);
        return 0;
    }
    /* A session from an earlier OPEN_SESSION is closed once the new one is open, so that it is
     * not left behind and the token's login (held by the new session) stays. */
    if (ctx->login_session != CK_INVALID_HANDLE)
        gost_close_session(ctx, ctx->login_session, GOST_HERE);
    ctx->login_session = session;
    return outcome.pass();
}

/* Whether a handler that works on the login session has a function list to work with; when it
 * has none, "func list not set" is written for the handler (`where`). */
bool func_list_set(const gost_engine_ctx *ctx, gost_where where)
{
    if (ctx->func_list != NULL)
        return true;
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "func list not set");
    return false;
}

int close_session(ENGINE *e)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    /* What the instance kept of the token's objects goes with its sessions, whatever the token
     * answers below. A kept certificate holds its public key, and the key holds this instance: left
     * in place, it would keep the instance (and its registry place) alive after the caller's last
     * reference goes. */
    gost_forget_objects(ctx, 1);
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (!func_list_set(ctx, GOST_HERE))
        return 0;
    CK_RV rv = ctx->func_list->C_CloseSession(ctx->login_session);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_CloseSession", rv);
        return 0;
    }
    ctx->login_session = CK_INVALID_HANDLE;
    rv = ctx->func_list->C_CloseAllSessions(ctx->slot_id);
    /* The kept sessions went with the others (or, when the token refused, are of no use). */
    gost_drop_kept_sessions(ctx, rv != CKR_OK);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_CloseAllSessions", rv);
        return 0;
    }
    ctx->logged_in = 0; /* the login ends with the last session */
    return outcome.pass();
}

int make_login(ENGINE *e, const char *pin)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (!func_list_set(ctx, GOST_HERE))
        return 0;
    if (pin == NULL) {
        GOST_LOG_ERROR(ctx, "PIN not set");
        return 0;
    }
    if (ctx->pin != NULL) {
        OPENSSL_clear_free(ctx->pin, strlen(ctx->pin));
        ctx->pin = NULL;
    }
    ctx->pin = OPENSSL_strdup(pin);
    if (ctx->pin == NULL) {
        GOST_LOG_ERROR(ctx, "BUF_strdup failed");
        return 0;
    }
    CK_RV rv = ctx->func_list->C_Login(ctx->login_session, CKU_USER, (CK_UTF8CHAR *)ctx->pin,
                                       (CK_ULONG)strlen(ctx->pin));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        GOST_LOG_INFO(ctx, "CKR_USER_ALREADY_LOGGED_IN result code returned, ignore");
    } else if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_Login", rv);
        /* A device error in the login is a token that went away under it, as a session that is
         * gone is (gost_note_rv): the login never reached the PIN. */
        if (rv == CKR_DEVICE_ERROR)
            ctx->token_lost = 1;
        return 0;
    }
    ctx->logged_in = 1;
    return outcome.pass();
}

int make_logout(ENGINE *e)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    if (!func_list_set(ctx, GOST_HERE))
        return 0;
    CK_RV rv = ctx->func_list->C_Logout(ctx->login_session);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_Logout", rv);
        return 0;
    }
    ctx->logged_in = 0;
    return outcome.pass();
}

int set_log_dir(ENGINE *e, const char *dir)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    if (ELOG_set_file_logout(ctx->log, dir) != 0) {
        GOST_LOG_ERROR(ctx, "ELOG_set_file_logout failed");
        return 0;
    }
    return 1;
}

int set_log_level(ENGINE *e, int level)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    if (ELOG_set_log_level(ctx->log, level) != 0) {
        GOST_LOG_ERROR(ctx, "ELOG_set_log_level = %d failed", level);
        return 0;
    }
    return 1;
}

int set_hash_oid(ENGINE *e, long len, const unsigned char *der)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    OPENSSL_free(ctx->hash_params);
    ctx->hash_params = NULL;
    ctx->hash_params_len = 0;
    if (der != NULL && len > 0) {
        ctx->hash_params = (unsigned char *)OPENSSL_memdup(der, (size_t)len);
        if (ctx->hash_params == NULL) {
            GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed");
            return 0;
        }
        ctx->hash_params_len = (CK_ULONG)len;
    }
    return outcome.pass();
}

int get_kstore_method(ENGINE *e, const struct kstore_method_st **out)
{
    gost_engine_ctx *ctx = gost_ctx_or_print(e);
    if (ctx == NULL)
        return 0;
    if (out == NULL) {
        GOST_LOG_ERROR(ctx, "NULL key store method pointer");
        return 0;
    }
    const struct kstore_method_st *method = gost_kstore_method(e);
    if (method == NULL)
        return 0;
    *out = method;
    return 1;
}

} // namespace

int gost_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL) {
        gost_print("ENGINE_get_ex_data failed\n");
        return 0;
    }
    int result;
    const char *handler;
    switch (cmd) {
    case GOST_CMD_SET_FUNCTION_LIST:
        handler = "set_func_list";
        result = set_func_list(e, p);
        break;
    case GOST_CMD_OPEN_SESSION:
        handler = "open_session";
        result = open_session(e, (CK_SLOT_ID)i, (const CK_FLAGS *)p);
        break;
    case GOST_CMD_CLOSE_SESSION:
        handler = "close_session";
        result = close_session(e);
        break;
    case GOST_CMD_MAKE_LOGIN:
        handler = "make_login";
        result = make_login(e, (const char *)p);
        break;
    case GOST_CMD_MAKE_LOGOUT:
        handler = "make_logout";
        result = make_logout(e);
        break;
    case GOST_CMD_SET_LOG_DIR:
        handler = "set_log_dir";
        result = set_log_dir(e, (const char *)p);
        break;
    case GOST_CMD_SET_LOG_LEVEL:
        handler = "set_log_level";
        result = set_log_level(e, (int)i);
        break;
    case GOST_CMD_SET_HASH_OID:
        handler = "set_hash_oid";
        result = set_hash_oid(e, i, (const unsigned char *)p);
        break;
    case GOST_CMD_GET_KSTORE_METHOD:
        handler = "get_kstore_method";
        result = get_kstore_method(e, (const struct kstore_method_st **)p);
        break;
    case GOST_CMD_LOG_BATCH:
        /* No record of its own: it only decides when the others are written. */
        return ELOG_batch(ctx->log, i != 0 ? 1 : 0) == 0 ? 1 : 0;
    case GOST_CMD_TOKEN_LOST:
        /* A question: no record of its own. */
        if (p == NULL)
            return 0;
        *(int *)p = ctx->token_lost ? 1 : 0;
        return 1;
    case GOST_CMD_RESERVED:
        GOST_LOG_ERROR(ctx, "Unsupported param \"%d\"", cmd - ENGINE_CMD_BASE);
        return 0;
    default:
        return -1;
    }
    if (result == 1)
        return 1;
    GOST_LOG_ERROR(ctx, "%s failed", handler);
    return 0;
}
