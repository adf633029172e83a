/*
 * varnock: the CSP engine stand-in. An instance answers the CSP engine's set-up commands and
 * serves digest, ciphers, keys and key store with the token engine's own code, on the token
 * slot that the CryptoAPI stand-in's provider table gives the CSP (the CSP keeps its PIN there,
 * so the instance logs in by itself). Key containers are the token's key ids.
 *
 * Commands: SET_PROV_NAME (pointer: the CSP name), SET_PROV_TYPE (number: the CSP type; opens
 * the CSP's token slot), SET_LOG_DIR, SET_LOG_LEVEL (as the token engine), MAKE_LOGOUT (the
 * CSP keeps its login: answered without effect).
 */
#include <dlfcn.h>
#include <string.h>

#include <string>

#include "capi_table.h"
#include "gost_lcl.h"

#define VARNOCK_EXPORT extern "C" __attribute__((visibility("default")))

/* The token engine's binding (renamed at compile time so that this module binds through ours). */
extern "C" int gostcard_bind_engine(ENGINE *e, const char *id, const dynamic_fns *fns);

namespace {

#define VARNOCK_CMD_SET_PROV_NAME ENGINE_CMD_BASE
#define VARNOCK_CMD_SET_PROV_TYPE (ENGINE_CMD_BASE + 1)
#define VARNOCK_CMD_SET_LOG_DIR (ENGINE_CMD_BASE + 2)
#define VARNOCK_CMD_SET_LOG_LEVEL (ENGINE_CMD_BASE + 3)
#define VARNOCK_CMD_MAKE_LOGOUT (ENGINE_CMD_BASE + 4)
/* The token engine's key-store method, asked for by the key store of the core library. */
#define VARNOCK_CMD_GET_KSTORE_METHOD GOST_CMD_GET_KSTORE_METHOD

const ENGINE_CMD_DEFN varnock_cmds[] = {
    {VARNOCK_CMD_SET_PROV_NAME, "SET_PROV_NAME", "Set CSP name", ENGINE_CMD_FLAG_INTERNAL},
    {VARNOCK_CMD_SET_PROV_TYPE, "SET_PROV_TYPE", "Set CSP type", ENGINE_CMD_FLAG_NUMERIC},
    {VARNOCK_CMD_SET_LOG_DIR, "SET_LOG_DIR", "Set engine LOG directory", 0},
    {VARNOCK_CMD_SET_LOG_LEVEL, "SET_LOG_LEVEL", "Set engine LOG level", 0},
    {VARNOCK_CMD_MAKE_LOGOUT, "MAKE_LOGOUT", "Make logout (ignored: the CSP keeps its login)",
     ENGINE_CMD_FLAG_NO_INPUT},
    {VARNOCK_CMD_GET_KSTORE_METHOD, "GET_KSTORE_METHOD", "Get key store method", ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0}};

/* The CSP name given, per instance (engine ex-data index 0 holds the token engine's context).
 * The index has no callbacks (this module is unloaded before OpenSSL frees an engine's ex-data):
 * the destroy function frees the name. */
int name_index = -1;
ENGINE_GEN_INT_FUNC_PTR token_engine_destroy = NULL;

int varnock_destroy(ENGINE *e)
{
    OPENSSL_free(ENGINE_get_ex_data(e, name_index));
    ENGINE_set_ex_data(e, name_index, NULL);
    return token_engine_destroy != NULL ? token_engine_destroy(e) : 1;
}

/* Opens the CSP's token slot on the instance: module, function list, session, login, hash
 * parameters. 1 or 0. */
int open_provider(ENGINE *e, const char *name, long type)
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL || name == NULL || type < 1)
        return 0;
    zybcapi::Provider provider;
    if (!zybcapi::find_provider(name, (uint32_t)type, &provider) || provider.module.empty()) {
        GOST_LOG_ERROR(ctx, "CSP \"%s\" of type %ld has no token", name, type);
        return 0;
    }
    void *module = dlopen(provider.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        GOST_LOG_ERROR(ctx, "dlopen of %s failed", provider.module.c_str());
        return 0;
    }
    CK_C_GetFunctionList get_list = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST *funcs = NULL;
    if (get_list == NULL || get_list(&funcs) != CKR_OK || funcs == NULL) {
        GOST_LOG_ERROR(ctx, "C_GetFunctionList of %s failed", provider.module.c_str());
        return 0;
    }
    CK_RV rv = funcs->C_Initialize(NULL);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        GOST_LOG_CKR(ctx, "C_Initialize", rv);
        return 0;
    }
    /* The module stays loaded: the instance keeps using its function list. */
    CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
    static const unsigned char hash_oid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
    if (gost_control_func(e, GOST_CMD_SET_FUNCTION_LIST, 0, funcs, NULL) != 1 ||
        gost_control_func(e, GOST_CMD_OPEN_SESSION, (long)provider.slot, &flags, NULL) != 1)
        return 0;
    if (!provider.pin.empty() &&
        gost_control_func(e, GOST_CMD_MAKE_LOGIN, 0, (void *)provider.pin.c_str(), NULL) != 1) {
        gost_control_func(e, GOST_CMD_CLOSE_SESSION, 0, NULL, NULL);
        return 0;
    }
    return gost_control_func(e, GOST_CMD_SET_HASH_OID, sizeof(hash_oid), (void *)hash_oid, NULL);
}

int varnock_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    switch (cmd) {
    case VARNOCK_CMD_SET_PROV_NAME: {
        if (p == NULL)
            return 0;
        char *copy = OPENSSL_strdup((const char *)p);
        if (copy == NULL)
            return 0;
        OPENSSL_free(ENGINE_get_ex_data(e, name_index));
        if (!ENGINE_set_ex_data(e, name_index, copy)) {
            OPENSSL_free(copy);
            return 0;
        }
        return 1;
    }
    case VARNOCK_CMD_SET_PROV_TYPE:
        return open_provider(e, (const char *)ENGINE_get_ex_data(e, name_index), i);
    case VARNOCK_CMD_SET_LOG_DIR:
        return gost_control_func(e, GOST_CMD_SET_LOG_DIR, i, p, f);
    case VARNOCK_CMD_SET_LOG_LEVEL:
        return gost_control_func(e, GOST_CMD_SET_LOG_LEVEL, i, p, f);
    case VARNOCK_CMD_MAKE_LOGOUT:
        return 1;
    case VARNOCK_CMD_GET_KSTORE_METHOD:
        return gost_control_func(e, GOST_CMD_GET_KSTORE_METHOD, i, p, f);
    default:
        return -1;
    }
}

} // namespace

VARNOCK_EXPORT int bind_engine(ENGINE *e, const char *id, const dynamic_fns *fns)
{
    if (name_index < 0)
        name_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (name_index < 0 || !gostcard_bind_engine(e, id, fns))
        return 0;
    token_engine_destroy = ENGINE_get_destroy_function(e);
    ENGINE_set_destroy_function(e, varnock_destroy);
    if (!ENGINE_set_cmd_defns(e, varnock_cmds) || !ENGINE_set_ctrl_function(e, varnock_ctrl))
        return 0;
    return 1;
}
