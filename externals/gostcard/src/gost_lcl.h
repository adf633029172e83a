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
 *   generation and certificate storing. Every other token operation works in a short-lived session
 *   of its own, owned by a gost_session guard that closes it on failure paths too (gost_p11.h,
 *   with the object searches and attribute reads those operations share). The frequent operations
 *   (digests, signatures, verifications, key-store listings and lookups) take a session the
 *   instance kept from an earlier operation and give it back when they end cleanly, so that the
 *   token does not open and close a session for each of them.
 */
#ifndef GOSTCARD_GOST_LCL_H
#define GOSTCARD_GOST_LCL_H

#include <stddef.h>
#include <stdint.h>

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
/* i = 1: the instance's log holds its file records for the process's log writer; i = 0: writes
 * what it holds and writes later records at once (ELOG_batch). The core library asks for 1 when a
 * call first selects the instance and for 0 before it lets the instance go. */
#define GOST_CMD_LOG_BATCH 301
/* p = int * (out): 1 once the token answered that the instance's sessions or its login are gone
 * (taken out and put back, swapped, or its sessions closed by another hand), else 0. The core
 * library then lets the instance go and starts the slot anew. */
#define GOST_CMD_TOKEN_LOST 302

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

/* Short-lived sessions an instance keeps open between operations. */
#define GOST_KEPT_SESSIONS 4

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
    /* Short-lived sessions kept open between operations (gost_session::open_kept, gost_p11.h),
     * the last one given back on top, each with the serial number it got when it was opened.
     * CLOSE_SESSION empties the list (it closes every session of the slot); destroy closes them. */
    mutable CK_SESSION_HANDLE kept_sessions[GOST_KEPT_SESSIONS];
    mutable unsigned long kept_serials[GOST_KEPT_SESSIONS];
    mutable int kept_count;
    mutable unsigned long session_serial; /* serial of the last session opened */
    /* MAKE_LOGIN logged the user in and no MAKE_LOGOUT or CLOSE_SESSION ended it since. */
    int logged_in;
    /* The token answered that a session or the login of the instance is gone (gost_note_rv):
     * what the instance keeps no longer holds. Stays set; TOKEN_LOST reports it. */
    mutable int token_lost;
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
    /* Token objects the instance made into OpenSSL objects lately, kept so that the next
     * operation on the same objects does not read and parse them again (gost_keys.cpp); NULL
     * until the first one is made. */
    struct gost_object_memo *memo;
    /* The overflow block of the last large digest, kept for the next one's data (gost_md.cpp);
     * NULL when none is kept. Released with the instance. */
    void *digest_spare;
    size_t digest_spare_cap;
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
ENGINE *gost_engine_by_cipher(const EVP_CIPHER *cipher);
ENGINE *gost_engine_by_ameth(const EVP_PKEY_ASN1_METHOD *ameth);
/* The instance whose digest (809 or 815) serves a digest context. The context's update function
 * identifies it: EVP_MD_CTX_get0_md answers the digest the caller asked for, which may belong to
 * another instance. */
gost_engine_ctx *gost_ctx_by_md_ctx(EVP_MD_CTX *mctx);

/* ------------------------------------------------------------------------------------------ */
/* Names of PKCS#11 return values (gost_eng.cpp; the engine's OpenSSL errors: gost_err.h)      */

/* The CKR_ constant name of a PKCS#11 v2.20 return value from 0x01 to 0x1A1 (except
 * CKR_DOMAIN_PARAMS_INVALID); "Unknown function" for every other value, CKR_OK included. */
const char *ckr_name(CK_RV rv);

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
#define GOST_LOG_INFO(ctx, ...)                                                                    \
    ELOG_write((ctx)->log, GOST_SRC, __func__, __LINE__, ELOG_TYPE_INFO, __VA_ARGS__)
#define GOST_LOG_ERROR(ctx, ...)                                                                   \
    ELOG_write((ctx)->log, GOST_SRC, __func__, __LINE__, ELOG_TYPE_ERROR, __VA_ARGS__)
#define GOST_LOG_STARTED(ctx) GOST_LOG_INFO(ctx, "STARTED")
#define GOST_LOG_PASSED(ctx) GOST_LOG_INFO(ctx, "PASSED")
/* Notes a token answer that says the instance's sessions or login are gone (token_lost): a
 * session handle unknown or closed, the token taken out, or the user not logged in while the
 * instance holds a login. Every failed call that is written goes through it. */
void gost_note_rv(const gost_engine_ctx *ctx, CK_RV rv);
/* A failed PKCS#11 call: GOST_LOG_CKR(ctx, "C_Login", rv) writes "C_Login failed - CKR_...". */
#define GOST_LOG_CKR(ctx, fn, rv)                                                                  \
    (gost_note_rv((ctx), (rv)), GOST_LOG_ERROR(ctx, fn " failed - %s", ckr_name(rv)))
/* Line records on behalf of `func` (a worker shared by several entry points, or a lambda, whose
 * own __func__ is "operator()"). */
#define GOST_LOG_INFO_AS(ctx, func, ...)                                                           \
    ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__, ELOG_TYPE_INFO, __VA_ARGS__)
#define GOST_LOG_ERROR_AS(ctx, func, ...)                                                          \
    ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__, ELOG_TYPE_ERROR, __VA_ARGS__)
/* The same on behalf of `func` (from a lambda, whose own __func__ is "operator()"). */
#define GOST_LOG_CKR_AS(ctx, func, fn, rv)                                                         \
    (gost_note_rv((ctx), (rv)), ELOG_write((ctx)->log, GOST_SRC, (func), __LINE__,                 \
                                           ELOG_TYPE_ERROR, fn " failed - %s", ckr_name(rv)))
/* Information record of the length of message data (digested, MACed or enciphered): the
 * contents of messages never reach the log. */
#define GOST_LOG_DATA_LEN(ctx, title, len)                                                         \
    GOST_LOG_INFO(ctx, "%s length: %lu", (title), (unsigned long)(len))
/* Information hex dump of public values (digests, MACs, IVs; never of message data, keys or
 * PINs); nothing for NULL data or length 0. */
#define GOST_LOG_HEX(ctx, data, len, ...)                                                          \
    gost_log_hex((ctx), GOST_SRC, __func__, __LINE__, (data), (len), __VA_ARGS__)

void gost_log_hex(const gost_engine_ctx *ctx, const char *src, const char *func, int line,
                  const void *data, size_t len, const char *title_fmt, ...) ELOG_PRINTF_LIKE(7, 8);

/* Prints a line to standard output where no record can be written ("Bad input\n", ...). */
void gost_print(const char *fmt, ...) ELOG_PRINTF_LIKE(1, 2);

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
