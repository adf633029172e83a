/*
 * varnock: the CSP engine stand-in.
 *
 * The module is the token engine's own code (externals/gostcard/src) with the command set of the
 * CSP engine in place of the token engine's. An instance serves one CSP: once it has both the
 * CSP's name (SET_PROV_NAME) and type (SET_PROV_TYPE) it looks the pair up in the CryptoAPI
 * stand-in's provider table (tests/capi/capi_table.h: the file named by ZYB_CAPI_PROVIDERS), which
 * gives the CSP a token slot of a PKCS#11 module and the PIN the CSP keeps for it. The instance
 * then loads that module and gives the token engine's code what the core library gives a token
 * engine: the function list, a login session on the slot, the login with the kept PIN and the
 * CryptoPro hash parameters. From then on digest, ciphers, keys and key store are the token
 * engine's; a key container name is the key's ID on the token.
 *
 * Commands:
 *   SET_PROV_NAME  pointer: the CSP name (or the string form)
 *   SET_PROV_TYPE  number: the CSP type, 1 or more
 *                  The command that completes the pair answers whether the CSP can be served:
 *                  0 for a CSP the table does not have, one without a token, a slot that cannot
 *                  be opened or a PIN the token refuses. An instance serves one CSP only.
 *   SET_LOG_DIR, SET_LOG_LEVEL  as the token engine's
 *   MAKE_LOGOUT    accepted without effect once a CSP is served (the CSP keeps its login, as it
 *                  keeps its PIN); refused before
 *   GET_KSTORE_METHOD  the key store's method table (internal, as the token engine's)
 *
 * Several instances may be live at once (one per CSP): the module binds through the token
 * engine's bind_engine, which hands the dynamic loader a distinct entry per instance.
 */
#include <dlfcn.h>
#include <string.h>

#include <map>
#include <string>

#include "capi_table.h"
#include "gost_lcl.h"

namespace {

#define VARNOCK_CMD_SET_PROV_NAME (ENGINE_CMD_BASE + 0)
#define VARNOCK_CMD_SET_PROV_TYPE (ENGINE_CMD_BASE + 1)
#define VARNOCK_CMD_SET_LOG_DIR (ENGINE_CMD_BASE + 2)
#define VARNOCK_CMD_SET_LOG_LEVEL (ENGINE_CMD_BASE + 3)
#define VARNOCK_CMD_MAKE_LOGOUT (ENGINE_CMD_BASE + 4)

const ENGINE_CMD_DEFN varnock_cmds[] = {
    {VARNOCK_CMD_SET_PROV_NAME, "SET_PROV_NAME", "Set CSP name", ENGINE_CMD_FLAG_STRING},
    {VARNOCK_CMD_SET_PROV_TYPE, "SET_PROV_TYPE", "Set CSP type", ENGINE_CMD_FLAG_NUMERIC},
    {VARNOCK_CMD_SET_LOG_DIR, "SET_LOG_DIR", "Set engine LOG directory", ENGINE_CMD_FLAG_STRING},
    {VARNOCK_CMD_SET_LOG_LEVEL, "SET_LOG_LEVEL", "Set engine LOG level", ENGINE_CMD_FLAG_NUMERIC},
    {VARNOCK_CMD_MAKE_LOGOUT, "MAKE_LOGOUT", "Make logout (the CSP keeps its login)", ENGINE_CMD_FLAG_NO_INPUT},
    {GOST_CMD_GET_KSTORE_METHOD, "GET_KSTORE_METHOD", "Get key store method", ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0}};

#define VARNOCK_ENGINE_NAME "varnock: CSP engine stand-in on a software token"

/* DER of 1.2.643.2.2.30.1: the CSP hashes with the CryptoPro parameters. */
const unsigned char cryptopro_hash_oid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

/* The CSP of an instance, by the instance's registry place. */
struct csp_state {
  std::string name;
  bool has_name = false;
  long type = 0;
  bool served = false;
};
csp_state csps[GOST_MAX_INSTANCES];

csp_state *csp_of(const gost_engine_ctx *ctx) {
  if (ctx == NULL || ctx->instance < 0 || ctx->instance >= GOST_MAX_INSTANCES) return NULL;
  return &csps[ctx->instance];
}

/* PKCS#11 modules by path. Like the core library's libraries they stay loaded and initialised:
 * instances keep using the function lists, and C_Finalize would end other users' sessions. */
std::map<std::string, CK_FUNCTION_LIST *> token_modules;

CK_FUNCTION_LIST *token_module(gost_engine_ctx *ctx, const std::string &path) {
  auto known = token_modules.find(path);
  if (known != token_modules.end()) return known->second;
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    GOST_LOG_ERROR(ctx, "dlopen of \"%s\" failed: %s", path.c_str(), dlerror());
    return NULL;
  }
  CK_C_GetFunctionList get_list = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  CK_FUNCTION_LIST *funcs = NULL;
  CK_RV rv = get_list != NULL ? get_list(&funcs) : CKR_GENERAL_ERROR;
  if (rv != CKR_OK || funcs == NULL) {
    GOST_LOG_CKR(ctx, "C_GetFunctionList", rv);
    dlclose(module);
    return NULL;
  }
  rv = funcs->C_Initialize(NULL);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    GOST_LOG_CKR(ctx, "C_Initialize", rv);
    dlclose(module);
    return NULL;
  }
  token_modules[path] = funcs;
  return funcs;
}

/* Takes the token away from an instance whose CSP was refused: its login session (only that:
 * CLOSE_SESSION would close every session of the slot, also those of other users of the module)
 * and the function list, so that the instance serves nothing. */
void drop_token(gost_engine_ctx *ctx) {
  if (ctx->func_list != NULL && ctx->login_session != CK_INVALID_HANDLE)
    ctx->func_list->C_CloseSession(ctx->login_session);
  ctx->login_session = CK_INVALID_HANDLE;
  ctx->func_list = NULL;
  ctx->session_flags = 0;
}

/* Opens the CSP's token slot on the instance, as the core library starts a token engine.
 * 1 served, 0 refused (the instance keeps no token). */
int serve_csp(ENGINE *e, gost_engine_ctx *ctx, const csp_state &csp) {
  GOST_LOG_INFO(ctx, "CSP \"%s\" of type %ld", csp.name.c_str(), csp.type);
  zybcapi::Provider provider;
  if (!zybcapi::find_provider(csp.name, (uint32_t)csp.type, &provider)) {
    GOST_LOG_ERROR(ctx, "CSP \"%s\" of type %ld is not installed", csp.name.c_str(), csp.type);
    return 0;
  }
  if (provider.module.empty()) {
    GOST_LOG_ERROR(ctx, "CSP \"%s\" keeps its keys on no token", csp.name.c_str());
    return 0;
  }
  CK_FUNCTION_LIST *funcs = token_module(ctx, provider.module);
  if (funcs == NULL) return 0;
  CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  int ok =
      gost_control_func(e, GOST_CMD_SET_FUNCTION_LIST, 0, funcs, NULL) == 1 &&
      gost_control_func(e, GOST_CMD_OPEN_SESSION, (long)provider.slot, &flags, NULL) == 1 &&
      (provider.pin.empty() || gost_control_func(e, GOST_CMD_MAKE_LOGIN, 0, (void *)provider.pin.c_str(), NULL) == 1) &&
      gost_control_func(e, GOST_CMD_SET_HASH_OID, sizeof(cryptopro_hash_oid), (void *)cryptopro_hash_oid, NULL) == 1;
  if (!ok) {
    GOST_LOG_ERROR(ctx, "CSP \"%s\": slot %lu of \"%s\" cannot be used", csp.name.c_str(), provider.slot,
                   provider.module.c_str());
    drop_token(ctx);
  }
  return ok;
}

/* Records one half of the CSP's identity and serves the CSP once both are known. */
int set_csp(ENGINE *e, const char *name, long type) {
  gost_engine_ctx *ctx = gost_get_ctx(e);
  csp_state *csp = csp_of(ctx);
  if (csp == NULL) {
    gost_print("ENGINE_get_ex_data failed\n");
    return 0;
  }
  if (csp->served) {
    GOST_LOG_ERROR(ctx, "the instance already serves CSP \"%s\"", csp->name.c_str());
    return 0;
  }
  if (name != NULL) {
    csp->name = name;
    csp->has_name = true;
  } else if (type >= 1) {
    csp->type = type;
  } else {
    GOST_LOG_ERROR(ctx, "bad CSP type %ld", type);
    return 0;
  }
  if (!csp->has_name || csp->type < 1) return 1;
  if (!serve_csp(e, ctx, *csp)) {
    *csp = csp_state();
    return 0;
  }
  csp->served = true;
  return 1;
}

int varnock_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void)) {
  switch (cmd) {
    case VARNOCK_CMD_SET_PROV_NAME:
      if (p == NULL) {
        gost_print("Bad input\n");
        return 0;
      }
      return set_csp(e, (const char *)p, 0);
    case VARNOCK_CMD_SET_PROV_TYPE:
      return set_csp(e, NULL, i);
    case VARNOCK_CMD_SET_LOG_DIR:
      return gost_control_func(e, GOST_CMD_SET_LOG_DIR, i, p, f);
    case VARNOCK_CMD_SET_LOG_LEVEL:
      return gost_control_func(e, GOST_CMD_SET_LOG_LEVEL, i, p, f);
    case VARNOCK_CMD_MAKE_LOGOUT: {
      gost_engine_ctx *ctx = gost_get_ctx(e);
      csp_state *csp = csp_of(ctx);
      if (csp == NULL || !csp->served) return 0;
      GOST_LOG_INFO(ctx, "logout ignored: CSP \"%s\" keeps its login", csp->name.c_str());
      return 1;
    }
    case GOST_CMD_GET_KSTORE_METHOD:
      return gost_control_func(e, GOST_CMD_GET_KSTORE_METHOD, i, p, f);
    default:
      return -1;
  }
}

/* The token engine's destroy function (the same for every instance). */
ENGINE_GEN_INT_FUNC_PTR token_engine_destroy = NULL;

/* Ends the CSP's login session (nobody sends CLOSE_SESSION to a CSP engine), then the token
 * engine's destroy. */
int varnock_destroy(ENGINE *e) {
  gost_engine_ctx *ctx = gost_get_ctx(e);
  csp_state *csp = csp_of(ctx);
  if (csp != NULL) {
    drop_token(ctx);
    *csp = csp_state();
  }
  return token_engine_destroy != NULL ? token_engine_destroy(e) : 1;
}

}  // namespace

/* Turns a freshly bound token engine instance into a CSP engine instance. */
void gost_bind_hook(ENGINE *e) {
  csp_state *csp = csp_of(gost_get_ctx(e));
  if (csp != NULL) *csp = csp_state();
  token_engine_destroy = ENGINE_get_destroy_function(e);
  ENGINE_set_name(e, VARNOCK_ENGINE_NAME);
  ENGINE_set_cmd_defns(e, varnock_cmds);
  ENGINE_set_ctrl_function(e, varnock_ctrl);
  ENGINE_set_destroy_function(e, varnock_destroy);
}
