/*
 * gostcard: private declarations shared by the engine's sources.
 *
 * The engine performs GOST R 34.11-94, GOST 28147-89 and GOST R 34.10-2001 on a PKCS#11 token
 * through a function list that the core library hands over. Each engine instance that OpenSSL's
 * dynamic loader binds owns a context (`gost_engine_ctx`, ENGINE ex_data slot 0) and uses a set
 * of method objects (digests, ciphers, key methods, key encodings); a registry of live instances
 * maps method objects and digest contexts back to the instance that serves them. Several
 * instances of this one module may live at once (one per token slot): the exported bind_engine
 * hands OpenSSL's dynamic loader a distinct bind entry for each (gost_eng.cpp). Once bound, the
 * module stays loaded until the process ends: the digests and ciphers that OpenSSL's tables and
 * contexts may hold are never released.
 *
 * Conventions for every source of the engine:
 * - Results follow OpenSSL: 1 success, 0 failure (selectors and controls as documented).
 * - Records go through the instance's log handle with the macros below, which carry the source
 *   file's base name, the function name and the line. Functions doing token, key or store work
 *   write "STARTED" on entry and "PASSED" or "FAILED" on exit; PKCS#11 failures are written as
 *   "<C_Function> failed - <CKR name>" (GOST_LOG_CKR). Data is dumped with GOST_LOG_HEX. No key,
 *   session key, key-encryption key or PIN is ever written to the log.
 * - Where no context can be reached (a NULL argument, an engine that is not a live gostcard
 *   instance) the function prints a line such as "Bad input\n" or "ENGINE_get_ex_data failed\n"
 *   to standard output, writes no record and fails.
 * - The long-lived login session (OPEN_SESSION) serves login, logout and the key store's key-pair
 *   generation and certificate storing. Every other token operation opens a short-lived session
 *   of its own with `gost_open_session` and closes it with GOST_CLOSE_SESSION, on failure paths
 *   too.
 */
#ifndef GOSTCARD_GOST_LCL_H
#define GOSTCARD_GOST_LCL_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <p11-kit/pkcs11.h>

#include "logger.h"

/* ------------------------------------------------------------------------------------------ */
/* Identity                                                                                    */

/* Identifier used where the loader gave none (only in the "ELOG_initialize failed" line). */
#define GOST_ENGINE_DEFAULT_ID "gostcard"
#define GOST_ENGINE_NAME "Implementation of gostcard"
/* Library name of the engine's OpenSSL error strings. */
#define GOST_ERR_LIB_NAME "gostcard engine"

/* Most engine instances alive at once in one process (the core library keeps at most 19). */
#define GOST_MAX_INSTANCES 64
/* Registry index of the digests that OpenSSL's name table holds (gost_eng.cpp): no instance ever
 * has it, so those digests serve only through an engine that OpenSSL puts in their place. */
#define GOST_NO_INSTANCE GOST_MAX_INSTANCES

/* ------------------------------------------------------------------------------------------ */
/* Control commands                                                                            */

#define GOST_CMD_SET_FUNCTION_LIST (ENGINE_CMD_BASE + 0) /* 200 */
#define GOST_CMD_OPEN_SESSION (ENGINE_CMD_BASE + 1)
#define GOST_CMD_CLOSE_SESSION (ENGINE_CMD_BASE + 2)
#define GOST_CMD_MAKE_LOGIN (ENGINE_CMD_BASE + 3)
#define GOST_CMD_MAKE_LOGOUT (ENGINE_CMD_BASE + 4)
#define GOST_CMD_SET_LOG_DIR (ENGINE_CMD_BASE + 5)
#define GOST_CMD_SET_LOG_LEVEL (ENGINE_CMD_BASE + 6)
#define GOST_CMD_SET_HASH_OID (ENGINE_CMD_BASE + 7) /* 207 */
#define GOST_CMD_RESERVED (ENGINE_CMD_BASE + 8)     /* 208: answered "Unsupported param" */
/* Hands out the key store method table: p = const KSTORE_METHOD ** (out). */
#define GOST_CMD_GET_KSTORE_METHOD 300

/* ------------------------------------------------------------------------------------------ */
/* Algorithm controls shared between the engine's methods                                      */

/* Controls of the GOST 28147-89 MAC digest (NID 815). */
#define EVP_MD_CTRL_KEY_LEN (EVP_MD_CTRL_ALG_CTRL + 3) /* p = int*: receives 32 */
#define EVP_MD_CTRL_SET_KEY (EVP_MD_CTRL_ALG_CTRL + 4) /* p1 = 32, p = the key bytes */
#define GOST_MAC_KEY_LEN 32
#define GOST_MAC_LEN 4
#define GOST_DIGEST_LEN 32

/* Cipher control that hands a key-transport context's session key to the CFB cipher. */
#define CIPHER_CTRL_SESSION_KEY 256
/* EVP_PKEY_CTRL_PEER_KEY p1 value that selects the non-TLS key transport. */
#define PEER_KEY_NOT_TLS 4

/* ------------------------------------------------------------------------------------------ */
/* Engine context                                                                              */

typedef struct gost_engine_ctx {
    /* Set by SET_FUNCTION_LIST; belongs to the core library (never copied or released here). */
    CK_FUNCTION_LIST *func_list;
    /* Slot of every session; stored by OPEN_SESSION once the slot is seen to hold a token. */
    CK_SLOT_ID slot_id;
    CK_TOKEN_INFO token_info; /* read by OPEN_SESSION */
    CK_SLOT_INFO slot_info;   /* read by OPEN_SESSION; zeroed when no token is present */
    char *pin;                /* copy of the last PIN given to MAKE_LOGIN; wiped when released */
    CK_FLAGS session_flags;   /* flags of every session the engine opens; 0 until OPEN_SESSION */
    /* Long-lived session of OPEN_SESSION; CK_INVALID_HANDLE while none is open. */
    CK_SESSION_HANDLE login_session;
    /* DER of the GOST R 34.11-94 parameter-set OID for digests; none by default (SET_HASH_OID). */
    unsigned char *hash_params;
    CK_ULONG hash_params_len;
    /* DER of 1.2.643.2.2.31.1: CKA_GOST28147_PARAMS of CFB, MAC, key-encryption and unwrapped
     * keys. */
    unsigned char *cipher_params;
    CK_ULONG cipher_params_len;
    /* DER of 1.2.643.2.2.31.101: CKA_GOST28147_PARAMS of the counter-mode cipher's key. */
    unsigned char *cnt_cipher_params;
    CK_ULONG cnt_cipher_params_len;
    /* DER of 1.2.643.2.2.36.0: CKA_GOSTR3410_PARAMS of key pairs generated by the key store. */
    unsigned char *key_pair_params;
    CK_ULONG key_pair_params_len;
    /* Log handle; every record of the instance goes through it. */
    ELOG_CTX *log;

    /* The instance. */
    ENGINE *engine;
    int instance; /* index in the registry of live instances */

    /* Method objects of this instance. The digests and ciphers belong to the instance's registry
     * place and outlive it (gost_eng.cpp); the key methods and key encodings are released by
     * OpenSSL together with the engine (before its destroy function runs). */
    EVP_MD *md_gost94;                  /* NID 809 */
    EVP_MD *md_imit;                    /* NID 815 */
    EVP_CIPHER *cipher_cfb;             /* NID 813 */
    EVP_CIPHER *cipher_cnt;             /* NID 814 */
    EVP_PKEY_METHOD *pmeth_gost01;      /* NID 811 */
    EVP_PKEY_METHOD *pmeth_mac;         /* NID 815 */
    EVP_PKEY_ASN1_METHOD *ameth_gost01; /* NID 811 */
    EVP_PKEY_ASN1_METHOD *ameth_mac;    /* NID 815 */
} gost_engine_ctx;

/* ------------------------------------------------------------------------------------------ */
/* Registry of live instances (gost_eng.cpp)                                                   */

/* The context of a live gostcard instance, or NULL (NULL engine, an engine of another module,
 * or an instance already destroyed). Prefer this to ENGINE_get_ex_data: a key or context may
 * name an engine that is not ours. */
gost_engine_ctx *gost_get_ctx(const ENGINE *e);
/* gost_get_ctx for a handler of the engine: prints "Bad input\n" (NULL engine) or
 * "ENGINE_get_ex_data failed\n" where there is no context. */
gost_engine_ctx *gost_ctx_or_print(const ENGINE *e);
/* The context of the live instance with the given registry index, or NULL. */
gost_engine_ctx *gost_ctx_by_instance(int instance);
/* The live instance that owns a method object, or NULL. */
ENGINE *gost_engine_by_md(const EVP_MD *md);
ENGINE *gost_engine_by_cipher(const EVP_CIPHER *cipher);
ENGINE *gost_engine_by_pmeth(const EVP_PKEY_METHOD *pmeth);
ENGINE *gost_engine_by_ameth(const EVP_PKEY_ASN1_METHOD *ameth);
/* The instance whose digest (809 or 815) serves a digest context. The context's update function
 * identifies it: EVP_MD_CTX_get0_md answers the digest the caller asked for, which may belong to
 * another instance. */
gost_engine_ctx *gost_ctx_by_md_ctx(EVP_MD_CTX *mctx);

/* ------------------------------------------------------------------------------------------ */
/* Names of PKCS#11 return values and the engine's OpenSSL errors (gost_eng.cpp)               */

/* The CKR_ constant name of a PKCS#11 v2.20 return value from 0x01 to 0x1A1 (except
 * CKR_DOMAIN_PARAMS_INVALID); "Unknown function" for every other value, CKR_OK included. */
const char *ckr_name(CK_RV rv);

/* Loads the engine's error strings under its error library number (once while instances live). */
void load_gost_err_strings(void);
/* Raises an OpenSSL error under the engine's library number. OpenSSL 3 has no function codes:
 * the function's name goes into the error's function field. */
void put_gost_error(int func, int reason, const char *file, int line);
#define GOSTerr(f, r) put_gost_error((f), (r), GOST_SRC, __LINE__)

/* Function codes. */
#define GOST_F_DECODE_GOST_ALGOR_PARAMS 99
#define GOST_F_ENCODE_GOST_ALGOR_PARAMS 100
#define GOST_F_FILL_GOST2001_PARAMS 101
#define GOST_F_FILL_GOST94_PARAMS 102
#define GOST_F_GET_ENCRYPTION_PARAMS 103
#define GOST_F_GOST2001_COMPUTE_PUBLIC 104
#define GOST_F_GOST2001_DO_SIGN 105
#define GOST_F_GOST2001_DO_VERIFY 106
#define GOST_F_GOST2001_KEYGEN 107
#define GOST_F_GOST89_GET_ASN1_PARAMETERS 108
#define GOST_F_GOST89_SET_ASN1_PARAMETERS 109
#define GOST_F_GOST94_COMPUTE_PUBLIC 110
#define GOST_F_GOST_CIPHER_CTL 111
#define GOST_F_GOST_DO_SIGN 112
#define GOST_F_GOST_DO_VERIFY 113
#define GOST_F_GOST_IMIT_CTRL 114
#define GOST_F_GOST_IMIT_UPDATE 115
#define GOST_F_PARAM_COPY_GOST01 116
#define GOST_F_PARAM_COPY_GOST94 117
#define GOST_F_PKEY_GOST01CP_DECRYPT 118
#define GOST_F_PKEY_GOST01CP_ENCRYPT 119
#define GOST_F_PKEY_GOST01CP_KEYGEN 120
#define GOST_F_PKEY_GOST2001_DERIVE 121
#define GOST_F_PKEY_GOST94CP_DECRYPT 122
#define GOST_F_PKEY_GOST94CP_ENCRYPT 123
#define GOST_F_PKEY_GOST94CP_KEYGEN 124
#define GOST_F_PKEY_GOST_CTRL 125
#define GOST_F_PKEY_GOST_CTRL01_STR 126
#define GOST_F_PKEY_GOST_CTRL94_STR 127
#define GOST_F_PKEY_GOST_MAC_CTRL 128
#define GOST_F_PKEY_GOST_MAC_CTRL_STR 129
#define GOST_F_PKEY_GOST_MAC_KEYGEN 130
#define GOST_F_PRINT_GOST_01 131
#define GOST_F_PRIV_DECODE_GOST 132
#define GOST_F_PUB_DECODE_GOST01 133
#define GOST_F_PUB_DECODE_GOST94 134
#define GOST_F_PUB_ENCODE_GOST01 135
#define GOST_F_UNPACK_CC_SIGNATURE 136
#define GOST_F_UNPACK_CP_SIGNATURE 137
#define GOST_F_PKEY_GOST01_PARAMGEN 138
#define GOST_F_PKEY_GOST94_PARAMGEN 139
#define GOST_F_GOST_IMIT_FINAL 140

/* Reason codes. */
#define GOST_R_BAD_KEY_PARAMETERS_FORMAT 99
#define GOST_R_BAD_PKEY_PARAMETERS_FORMAT 100
#define GOST_R_CANNOT_PACK_EPHEMERAL_KEY 101
#define GOST_R_ERROR_COMPUTING_SHARED_KEY 102
#define GOST_R_ERROR_PACKING_KEY_TRANSPORT_INFO 103
#define GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO 104
#define GOST_R_INCOMPATIBLE_ALGORITHMS 105
#define GOST_R_INVALID_CIPHER_PARAMS 106
#define GOST_R_INVALID_CIPHER_PARAM_OID 107
#define GOST_R_INVALID_DIGEST_TYPE 108
#define GOST_R_INVALID_GOST94_PARMSET 109
#define GOST_R_INVALID_IV_LENGTH 110
#define GOST_R_INVALID_MAC_KEY_LENGTH 111
#define GOST_R_INVALID_PARAMSET 112
#define GOST_R_KEY_IS_NOT_INITALIZED 113
#define GOST_R_KEY_IS_NOT_INITIALIZED 114
#define GOST_R_KEY_PARAMETERS_MISSING 115
#define GOST_R_MAC_KEY_NOT_SET 116
#define GOST_R_MALLOC_FAILURE 117
#define GOST_R_NO_MEMORY 118
#define GOST_R_NO_PARAMETERS_SET 119
#define GOST_R_NO_PEER_KEY 120
#define GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR 121
#define GOST_R_PUBLIC_KEY_UNDEFINED 122
#define GOST_R_RANDOM_GENERATOR_ERROR 123
#define GOST_R_RANDOM_GENERATOR_FAILURE 124
#define GOST_R_RANDOM_NUMBER_GENERATOR_FAILED 125
#define GOST_R_SIGNATURE_MISMATCH 126
#define GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q 127
#define GOST_R_UKM_NOT_SET 128
#define GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND 129
#define GOST_R_UNSUPPORTED_PARAMETER_SET 130
#define GOST_R_INCOMPATIBLE_PEER_KEY 131
#define GOST_R_CTRL_CALL_FAILED 132

/* ------------------------------------------------------------------------------------------ */
/* Logging                                                                                     */

/* Base name of a source path (records carry the base name, not the build's full path). */
constexpr const char *gost_src_base(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}
#define GOST_SRC gost_src_base(__FILE__)

/* Line records through the instance's log handle, named after the calling function. */
#define GOST_LOG_INFO(ctx, ...) \
    ELOG_write((ctx)->log, GOST_SRC, __func__, __LINE__, ELOG_TYPE_INFO, __VA_ARGS__)
#define GOST_LOG_ERROR(ctx, ...) \
    ELOG_write((ctx)->log, GOST_SRC, __func__, __LINE__, ELOG_TYPE_ERROR, __VA_ARGS__)
#define GOST_LOG_STARTED(ctx) GOST_LOG_INFO(ctx, "STARTED")
#define GOST_LOG_PASSED(ctx) GOST_LOG_INFO(ctx, "PASSED")
#define GOST_LOG_FAILED(ctx) GOST_LOG_INFO(ctx, "FAILED")
/* A failed PKCS#11 call: GOST_LOG_CKR(ctx, "C_Login", rv) writes "C_Login failed - CKR_...". */
#define GOST_LOG_CKR(ctx, fn, rv) GOST_LOG_ERROR(ctx, fn " failed - %s", ckr_name(rv))
/* Line records on behalf of `func` (a worker shared by several entry points, or a lambda, whose
 * own __func__ is "operator()"). */
#define GOST_LOG_INFO_AS(ctx, func, ...) \
    ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__, ELOG_TYPE_INFO, __VA_ARGS__)
#define GOST_LOG_ERROR_AS(ctx, func, ...) \
    ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__, ELOG_TYPE_ERROR, __VA_ARGS__)
/* The same on behalf of `func` (from a lambda, whose own __func__ is "operator()"). */
#define GOST_LOG_CKR_AS(ctx, func, fn, rv)                                                  \
    ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__, ELOG_TYPE_ERROR, fn " failed - %s", \
               ckr_name(rv))
/* Information record of the length of message data (digested, MACed or enciphered): the
 * contents of messages never reach the log. */
#define GOST_LOG_DATA_LEN(ctx, title, len) \
    GOST_LOG_INFO(ctx, "%s length: %lu", (title), (unsigned long)(len))
/* Information hex dump of public values (digests, MACs, IVs; never of message data, keys or
 * PINs); nothing for NULL data or length 0. */
#define GOST_LOG_HEX(ctx, data, len, ...) \
    gost_log_hex((ctx), GOST_SRC, __func__, __LINE__, (data), (len), __VA_ARGS__)

void gost_log_hex(const gost_engine_ctx *ctx, const char *src, const char *func, int line,
                  const void *data, size_t len, const char *title_fmt, ...)
    ELOG_PRINTF_LIKE(7, 8);

/* Prints a line to standard output where no record can be written ("Bad input\n", ...). */
void gost_print(const char *fmt, ...) ELOG_PRINTF_LIKE(1, 2);

/* ------------------------------------------------------------------------------------------ */
/* Sessions                                                                                    */

/* Opens a short-lived session on the context's slot with its session flags (no application
 * data, no notification callback). CKR_CRYPTOKI_NOT_INITIALIZED when no function list is set. */
CK_RV gost_open_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE *session);
/* gost_open_session that writes a failure "C_OpenSession failed - %s" under the caller's name.
 * 1 open, 0 failed. */
int gost_open_session_logged(const gost_engine_ctx *ctx, CK_SESSION_HANDLE *session,
                             const char *src, const char *func, int line);
#define GOST_OPEN_SESSION(ctx, h) \
    gost_open_session_logged((ctx), (h), GOST_SRC, __func__, __LINE__)
/* Closes a session; a failure is written "C_CloseSession failed - %s" under the caller's name.
 * 1 closed, 0 failed. */
int gost_close_session(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session, const char *src,
                       const char *func, int line);
#define GOST_CLOSE_SESSION(ctx, h) gost_close_session((ctx), (h), GOST_SRC, __func__, __LINE__)
/* Closes a session; when that fails, tries once more. 1 when the first close succeeded, else 0
 * (also when the second attempt succeeds: the first failure stays a failure). */
int gost_close_session_retry(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                             const char *src, const char *func, int line);
#define GOST_CLOSE_SESSION_RETRY(ctx, h) \
    gost_close_session_retry((ctx), (h), GOST_SRC, __func__, __LINE__)

/* ------------------------------------------------------------------------------------------ */
/* Binding (gost_eng.cpp) and control commands (gost_ctl.cpp)                                  */

/* The engine's command table and control function. */
extern const ENGINE_CMD_DEFN gost_cmds[];
int gost_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void));

/* Init and finish function of the engine: does nothing, returns 1. */
int gost_engine_init_stub(ENGINE *e);

/* Optional last step of binding an instance, for a module that builds these sources around an
 * engine interface of its own: it may replace the command table, the control function, the name
 * and the destroy function (calling the one it replaces). It cannot refuse the binding. Weak and
 * hidden: a module without a definition (gostcard.so) never calls it. */
extern "C" void gost_bind_hook(ENGINE *e) __attribute__((weak, visibility("hidden")));

/* ------------------------------------------------------------------------------------------ */
/* Digest (gost_md.cpp) and MAC (gost_imito.cpp)                                               */

/* New GOST R 34.11-94 digest (NID 809) or GOST 28147-89 MAC digest (NID 815) for the instance
 * with the given registry index (or GOST_NO_INSTANCE); NULL on failure. Released with
 * EVP_MD_meth_free. */
EVP_MD *gost_md_gost94_new(int instance);
EVP_MD *gost_md_imit_new(int instance);

/* The context of the instance whose digest serves a digest context; prints "Bad input\n" (NULL
 * context) or "ENGINE_get_ex_data failed\n" and gives NULL when there is none (gost_md.cpp). */
gost_engine_ctx *gost_md_ctx_engine(EVP_MD_CTX *mctx);

/* Makes room for `more` further bytes in a buffer of `*cap` bytes of which `len` are used. The
 * capacity starts at 1024 and at least doubles, so collecting data in many small updates costs
 * linear time. 1 done; 0 when there is no memory, the buffer staying as it was (gost_md.cpp). */
int gost_buf_reserve(unsigned char **buf, size_t *cap, size_t len, size_t more);

/* OpenSSL's entry points of the digest and the MAC digest, made from the functions that do the
 * work with the instance's context. */
template <int (*Init)(gost_engine_ctx *, EVP_MD_CTX *)>
int gost_md_init_entry(EVP_MD_CTX *mctx)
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
constexpr std::array<gost_md_update_fn, sizeof...(I)> gost_md_update_table(
    std::index_sequence<I...>)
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

/* Makes a GOST 28147-89 secret key in `session` that ends with the session: C_GenerateKey
 * (CKM_GOST28147_KEY_GEN, template CKA_GOST28147_PARAMS = `params`), then C_SetAttributeValue of
 * CKA_VALUE with the 32 key bytes. Writes "STARTED", the failing call and "PASSED" or "FAILED" on
 * behalf of `func` (never the key). 1 with the handle, or 0 ("Bad input\n" printed for a missing
 * argument). */
int gost_make_secret_key(const gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                         const unsigned char *params, CK_ULONG params_len,
                         const unsigned char *key, CK_OBJECT_HANDLE *handle, const char *src,
                         const char *func, int line);
#define GOST_MAKE_SECRET_KEY(ctx, session, params, params_len, key, handle) \
    gost_make_secret_key((ctx), (session), (params), (params_len), (key), (handle), GOST_SRC, \
                         __func__, __LINE__)

/* Makes the MAC key of one computation in `session`: a generated GOST 28147-89 secret key
 * (CKA_GOST28147_PARAMS = cipher_params) given the 32 key bytes. 1 with the handle, or 0. */
int gost_imito_set_key(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, const unsigned char *key,
                       CK_OBJECT_HANDLE *handle);

/* ------------------------------------------------------------------------------------------ */
/* Ciphers (gost_crypt.cpp)                                                                    */

/* New GOST 28147-89 CFB cipher (NID 813) or counter-mode cipher (NID 814); NULL on failure.
 * Released with EVP_CIPHER_meth_free. The instance serving a context is the one whose own cipher
 * object the context holds. */
EVP_CIPHER *gost_cipher_cfb_new(void);
EVP_CIPHER *gost_cipher_cnt_new(void);

/* ------------------------------------------------------------------------------------------ */
/* Key methods, key encodings and the key store (made by their own sources)                    */

/* Makes a key encoding for NID 811 or 815 with its PEM name and description and hands it out
 * through `ameth`. 1 on success, 0 when it cannot be made. */
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr,
                        const char *info);
/* Makes a key method for NID 811 or 815 with the given method flags and hands it out through
 * `pmeth`. 1 on success, 0 when it cannot be made or the NID is neither 811 nor 815. */
int register_pmeth_gost(int nid, EVP_PKEY_METHOD **pmeth, int flags);

/* Key store method table of an instance ("PKCS11 OpenSSL store interface"), handed out by the
 * GET_KSTORE_METHOD command; NULL when it is not available. */
struct kstore_method_st;
const struct kstore_method_st *gost_kstore_method(ENGINE *e);

#endif /* GOSTCARD_GOST_LCL_H */
