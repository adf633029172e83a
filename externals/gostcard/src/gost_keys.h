/*
 * gostcard: engine keys, key-method context data and the token-object helpers shared by the key
 * methods, the key encodings, the key store and the key transport.
 *
 * An engine key is an EVP_PKEY of type 811 whose key data (PKEY_GOST) names the token objects of a
 * key pair by their CKA_ID and carries the parameter sets and the 64-byte public value. No key
 * value ever leaves the token. Every key data record holds a reference (ENGINE_up_ref) to the
 * engine instance that serves the key; the key methods and encodings find the instance's context
 * through it.
 */
#ifndef GOSTCARD_GOST_KEYS_H
#define GOSTCARD_GOST_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <openssl/x509.h>

#include "gost_lcl.h"

/* Sizes. */
#define GOST_PUB_KEY_LEN 64       /* public value: CKA_VALUE of a public-key object */
#define GOST_SIGNATURE_LEN 64     /* GOST R 34.10-2001 signature */
#define GOST_SESS_KEY_LEN 32      /* session key of key transport */
#define GOST_UKM_LEN 8            /* user keying material of key transport */
#define GOST_OBJ_BUF_LEN 1024     /* buffers for an object's ID and parameter OID */
#define GOST_MAX_FOUND 100        /* handles fetched by one object search */
#define GOST_CERT_MAX_LEN 65536   /* largest certificate value read from the token */
#define GOST_CERT_FIRST_READ 4096 /* a certificate value up to this size is read in one call */

/* Algorithm control of the GOST R 34.10-2001 key method: sets the parameter-set NID (p1). */
#define PKEY_CTRL_PARAMSET (EVP_PKEY_ALG_CTRL + 1)

/* Key data of an engine key (type 811). */
typedef struct PKEY_GOST {
    int32_t sign_nid; /* GOST R 34.10-2001 parameter set */
    int32_t hash_nid; /* GOST R 34.11-94 parameter set */
    unsigned char pub_key_value[GOST_PUB_KEY_LEN];
    int32_t token_key;     /* 1: built from token objects */
    unsigned char *cka_id; /* owned copy of the objects' CKA_ID, or NULL */
    int32_t cka_id_len;
    ENGINE *engine; /* instance serving the key (own reference) */
    /* The private-key object as the key store found it, and the serial of the kept session it was
     * found in (gost_p11.h): a signature in that same session uses the handle instead of
     * searching the object again. 0 when not known. */
    CK_OBJECT_HANDLE priv_handle;
    unsigned long priv_session;
} PKEY_GOST;

/* Data of a GOST R 34.10-2001 key-method context (made only for a context with a key). */
typedef struct gost_pkey_ctx_data {
    int32_t param_nid;  /* parameter set: the key's sign_nid, or PKEY_CTRL_PARAMSET */
    const EVP_MD *md;   /* digest of EVP_PKEY_CTRL_MD (type 809), not owned */
    unsigned char *ukm; /* owned copy of the user keying material (EVP_PKEY_CTRL_SET_IV) */
    size_t ukm_len;
    int32_t peer_key_used;                     /* EVP_PKEY_CTRL_PEER_KEY p1 3 */
    int32_t not_tls;                           /* PEER_KEY_NOT_TLS */
    unsigned char sess_key[GOST_SESS_KEY_LEN]; /* session key of key transport */
    int32_t sess_key_set; /* 1 once sess_key was drawn (encryption) or unwrapped (decryption) */
} gost_pkey_ctx_data;

/* Data of a GOST 28147-89 MAC key-method context. */
typedef struct gost_mac_ctx_data {
    int32_t key_set;
    unsigned char mac_key[GOST_MAC_KEY_LEN];
    const EVP_MD *md; /* digest of EVP_PKEY_CTRL_MD (type 815), not owned */
} gost_mac_ctx_data;

/* ------------------------------------------------------------------------------------------ */
/* Keys (gost_pmeth.cpp)                                                                       */

/* Key data of an engine key of type 811, or NULL. */
PKEY_GOST *gost_pkey_data(const EVP_PKEY *pkey);
/* The engine instance serving a key: the one recorded in its key data, else the key's ENGINE
 * member, else the instance owning its key encoding; NULL when none is a live instance. */
ENGINE *gost_pkey_engine(const EVP_PKEY *pkey);
/* The context of the instance serving a key. NULL after printing "pkey without ENGINE\n" (no
 * instance at all) or "ENGINE_get_ex_data failed\n" (an engine that is not a live instance). */
gost_engine_ctx *gost_pkey_engine_ctx(const EVP_PKEY *pkey);

/* DER (tag, length, content) of the object identifier of a NID into `buf` (NULL: the length
 * only); its length, or 0 when the NID has no OID or the buffer is too small. Records through
 * the instance's log. */
int OBJ_nid2der_buf(gost_engine_ctx *ctx, int nid, unsigned char *buf, size_t buf_len);

/* Whether `pctx` is a live context of this module's GOST R 34.10-2001 key method that carries
 * key-transport data. Looked up before the pointer is used: any pointer may be asked about. */
int gost_pkey_ctx_is_key_transport(const EVP_PKEY_CTX *pctx);

/* Key transport entry points of the GOST R 34.10-2001 key method (set as its encrypt and decrypt
 * operations, gost2001_keyx.cpp). */
int pkey_GOST01cp_encrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *out_len,
                          const unsigned char *key, size_t key_len);
int pkey_GOST01cp_decrypt(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *key_len,
                          const unsigned char *in, size_t in_len);

/* ------------------------------------------------------------------------------------------ */
/* Token lookups (gost_keys.cpp)                                                               */

/* Handle of the first object of `cls` whose CKA_ID equals the ID, or 0. The second form searches
 * as the first token call on a kept session (gost_p11.h). */
class gost_session;
CK_OBJECT_HANDLE get_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                         CK_OBJECT_CLASS cls, const unsigned char *id,
                                         size_t id_len);
CK_OBJECT_HANDLE get_object_handle_by_id(gost_engine_ctx *ctx, gost_session &session,
                                         CK_OBJECT_CLASS cls, const unsigned char *id,
                                         size_t id_len);
CK_OBJECT_HANDLE get_priv_key_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                                  const unsigned char *id, size_t id_len);
CK_OBJECT_HANDLE get_pub_key_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                                 const unsigned char *id, size_t id_len);
/* Creates a session public-key object from the key data; 1 with its handle, else 0. The second
 * form creates it as the first token call on a kept session. */
int import_public_key(gost_engine_ctx *ctx, const PKEY_GOST *key, CK_SESSION_HANDLE session,
                      CK_OBJECT_HANDLE *handle);
int import_public_key(gost_engine_ctx *ctx, const PKEY_GOST *key, gost_session &session,
                      CK_OBJECT_HANDLE *handle);

/* ------------------------------------------------------------------------------------------ */
/* Token objects as keys and certificates (gost_keys.cpp)                                      */

/* ID of the token key pair whose public-key object holds the key's public value: copied into
 * `id` (room for `id_size` bytes) with its length in `*id_len`. 1 found, 0 not found or failed. */
int make_id_from_pkey(gost_engine_ctx *ctx, const EVP_PKEY *pkey, unsigned char *id, size_t id_size,
                      size_t *id_len);
X509 *make_x509_by_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle);
/* An object's CKA_ID that the caller knows already (the key store's listing read it, or searched
 * by it): the key builders then do not read it again. */
struct gost_known_id {
    const unsigned char *id;
    size_t len;
};
/* The public halves of the token's key pairs by CKA_ID, read with one search of the public-key
 * objects (the first object of an ID counts, as a search by that ID would find it), so that a
 * listing of private keys does not search the public-key objects once per key. */
struct gost_pub_half {
    bool usable; /* the value and parameter set could be read */
    unsigned char value[GOST_PUB_KEY_LEN];
    int sign_nid;
    int hash_nid;
};
typedef std::unordered_map<std::string, gost_pub_half> gost_pub_halves;
/* The public halves a listing of private keys reads once, at the first key that needs them. */
struct gost_pub_halves_source {
    gost_pub_halves *halves; /* NULL until read, and when the read failed */
    bool tried;
};
/* Releases what the source read. */
void gost_pub_halves_release(gost_pub_halves_source *source);
/* The key of a private-key object; `session_serial` (gost_session::serial) names a kept session
 * the handle was found in, 0 for any other. With `halves`, a key pair found there takes its
 * public half from it instead of a search by ID (a key pair not found there is searched). */
EVP_PKEY *make_pkey_by_priv_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                       CK_OBJECT_HANDLE handle, unsigned long session_serial = 0,
                                       const gost_known_id *known = NULL,
                                       gost_pub_halves_source *halves = NULL);
EVP_PKEY *make_pkey_by_pub_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE handle, const gost_known_id *known = NULL);
int get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(gost_engine_ctx *ctx,
                                                          CK_SESSION_HANDLE session,
                                                          CK_OBJECT_HANDLE handle,
                                                          unsigned char *value, size_t *value_size,
                                                          int *sign_nid, int *hash_nid);
int get_pub_key_value_and_sign_oid_and_hash_oid_by_id(gost_engine_ctx *ctx, const unsigned char *id,
                                                      size_t id_len, unsigned char *value,
                                                      size_t *value_size, int *sign_nid,
                                                      int *hash_nid);
/* New EVP_PKEY of type 811 served by the context's instance, or NULL. */
EVP_PKEY *make_pkey_by_id_and_pubkey_value(gost_engine_ctx *ctx, const unsigned char *id,
                                           size_t id_len, const unsigned char *value,
                                           size_t value_len, int sign_nid, int hash_nid,
                                           int token_key);

/* What the instance keeps of the objects it made (gost_object_memo): the public half of the last
 * private key made for a handle in a kept session, the last certificate parsed, and the objects
 * that searches by class and ID found alone. Forgotten when the instance generates, stores,
 * changes or deletes token objects; released (all = 1) with the instance. */
void gost_forget_objects(gost_engine_ctx *ctx, int all);

/* Objects that a search by class and ID found alone: a later search for the same class and ID
 * takes the handle again, checked on the token with one read of its class and ID (on `session`,
 * as its first call, gost_session::renew), instead of searching through every object of the
 * token. The handle, or CK_INVALID_HANDLE when none is kept or the token no longer names such an
 * object by it (then it is forgotten). */
void gost_remember_alone(gost_engine_ctx *ctx, CK_OBJECT_CLASS cls, const unsigned char *id,
                         size_t id_len, CK_OBJECT_HANDLE handle);
CK_OBJECT_HANDLE gost_recall_alone(gost_engine_ctx *ctx, gost_session &session, CK_OBJECT_CLASS cls,
                                   const unsigned char *id, size_t id_len);

/* An object ID as log text: printable bytes as they are, every other byte (zero included) as
 * "\xNN", so that the whole ID shows whatever it holds. */
std::string gost_id_text(const unsigned char *id, size_t len);

#endif /* GOSTCARD_GOST_KEYS_H */
