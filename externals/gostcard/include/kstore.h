/*
 * kstore: a small key store interface.
 *
 * A key store keeps certificates and keys on behalf of an engine. The caller makes a store object
 * on an engine (KSTORE_new_engine), then generates keys, stores certificates, changes, deletes and
 * lists objects through the front-end calls below; the engine does the work through its method
 * table (KSTORE_METHOD), which it hands out through the internal engine control command
 * KSTORE_CTRL_GET_METHOD.
 *
 * Every call carries item arrays (KSTORE_ITEM) that end at the first item whose code is 0. A null
 * array pointer counts as an absent list. The items are read, never changed; where an item names
 * an output buffer, the store writes into `value` (at most `value_size` bytes) and the length
 * through `value_length`.
 *
 * Results follow the engine convention: 1 success and 0 failure for the int calls, null for the
 * calls that return an object or a listing handle.
 */
#ifndef GOSTCARD_KSTORE_H
#define GOSTCARD_KSTORE_H

#include <stddef.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Internal engine control command: p is a `const KSTORE_METHOD **` that receives the engine's
 * method table; the command answers 1 when it wrote a table. */
#define KSTORE_CTRL_GET_METHOD 300
#define KSTORE_CTRL_GET_METHOD_NAME "GET_KSTORE_METHOD"

/* Item codes. */
#define KSTORE_ATTR_FRIENDLYNAME 1 /* attribute: friendly name (on a token the label) */
#define KSTORE_ATTR_KEYID 2        /* attribute: key identifier (on a token the object ID) */
#define KSTORE_PARAM_KEY_ID 3      /* parameter: key identifier to create, store or delete */

/* Object types. */
#define KSTORE_OBJECT_TYPE_X509_CERTIFICATE 1
#define KSTORE_OBJECT_TYPE_PRIVATE_KEY 3
#define KSTORE_OBJECT_TYPE_PUBLIC_KEY 4

typedef struct kstore_item_st {
    int code;             /* 0 ends the array */
    void *value;          /* input bytes, or the output buffer of a listing */
    size_t value_size;    /* byte count of `value` */
    size_t *value_length; /* a length (input of delete, output of a listing), or null */
} KSTORE_ITEM;

/* An object handed between the front-end and the store: a certificate (type 1) or a key (3, 4).
 * The object owns what it holds; KSTORE_OBJECT_free releases both. */
typedef struct kstore_object_st {
    int type;
    union {
        X509 *certificate;
        EVP_PKEY *key;
    } data;
} KSTORE_OBJECT;

typedef struct kstore_st KSTORE;

typedef int (*KSTORE_INITIALISE_FUNC_PTR)(KSTORE *store);
typedef void (*KSTORE_CLEANUP_FUNC_PTR)(KSTORE *store);
typedef KSTORE_OBJECT *(*KSTORE_GENERATE_OBJECT_FUNC_PTR)(KSTORE *store, int type,
                                                          const KSTORE_ITEM attributes[],
                                                          const KSTORE_ITEM parameters[]);
typedef KSTORE_OBJECT *(*KSTORE_GET_OBJECT_FUNC_PTR)(KSTORE *store, int type,
                                                     const KSTORE_ITEM attributes[],
                                                     const KSTORE_ITEM parameters[]);
typedef int (*KSTORE_STORE_OBJECT_FUNC_PTR)(KSTORE *store, int type, KSTORE_OBJECT *data,
                                            const KSTORE_ITEM attributes[],
                                            const KSTORE_ITEM parameters[]);
typedef int (*KSTORE_MODIFY_OBJECT_FUNC_PTR)(KSTORE *store, int type,
                                             const KSTORE_ITEM search_attributes[],
                                             const KSTORE_ITEM add_attributes[],
                                             const KSTORE_ITEM modify_attributes[],
                                             const KSTORE_ITEM delete_attributes[],
                                             const KSTORE_ITEM parameters[]);
typedef int (*KSTORE_HANDLE_OBJECT_FUNC_PTR)(KSTORE *store, int type,
                                             const KSTORE_ITEM attributes[],
                                             const KSTORE_ITEM parameters[]);
typedef void *(*KSTORE_START_OBJECT_FUNC_PTR)(KSTORE *store, int type,
                                              const KSTORE_ITEM attributes[],
                                              const KSTORE_ITEM parameters[]);
typedef KSTORE_OBJECT *(*KSTORE_NEXT_OBJECT_FUNC_PTR)(KSTORE *store, void *handle);
typedef int (*KSTORE_END_OBJECT_FUNC_PTR)(KSTORE *store, void *handle);
typedef int (*KSTORE_GENERIC_FUNC_PTR)(KSTORE *store, const KSTORE_ITEM attributes[],
                                       const KSTORE_ITEM parameters[]);
typedef int (*KSTORE_CTRL_FUNC_PTR)(KSTORE *store, int cmd, long i, void *p, void (*f)(void));

/* The method table of a store; a null member means the store does not offer that operation. */
typedef struct kstore_method_st {
    const char *name;
    KSTORE_INITIALISE_FUNC_PTR init;
    KSTORE_CLEANUP_FUNC_PTR clean;
    KSTORE_GENERATE_OBJECT_FUNC_PTR generate_object;
    KSTORE_GET_OBJECT_FUNC_PTR get_object;
    KSTORE_STORE_OBJECT_FUNC_PTR store_object;
    KSTORE_MODIFY_OBJECT_FUNC_PTR modify_object;
    KSTORE_HANDLE_OBJECT_FUNC_PTR revoke_object;
    KSTORE_HANDLE_OBJECT_FUNC_PTR delete_object;
    KSTORE_START_OBJECT_FUNC_PTR list_object_start;
    KSTORE_NEXT_OBJECT_FUNC_PTR list_object_next;
    KSTORE_END_OBJECT_FUNC_PTR list_object_end;
    KSTORE_END_OBJECT_FUNC_PTR list_object_endp;
    KSTORE_GENERIC_FUNC_PTR update_store;
    KSTORE_GENERIC_FUNC_PTR lock_store;
    KSTORE_GENERIC_FUNC_PTR unlock_store;
    KSTORE_CTRL_FUNC_PTR ctrl;
} KSTORE_METHOD;

/* Store objects. KSTORE_new_engine asks the engine for its table (KSTORE_CTRL_GET_METHOD) and
 * holds a functional reference to the engine (ENGINE_init) until KSTORE_free (ENGINE_finish);
 * null for a null engine, an engine without a table, or a failing init. KSTORE_new_method makes
 * a store on a table without an engine. KSTORE_free accepts null. */
KSTORE *KSTORE_new_engine(ENGINE *engine);
KSTORE *KSTORE_new_method(const KSTORE_METHOD *method);
void KSTORE_free(KSTORE *store);
ENGINE *KSTORE_get0_engine(const KSTORE *store);
const KSTORE_METHOD *KSTORE_get0_method(const KSTORE *store);
int KSTORE_ctrl(KSTORE *store, int cmd, long i, void *p, void (*f)(void));

/* Objects (zeroed when made). */
KSTORE_OBJECT *KSTORE_OBJECT_new(void);
void KSTORE_OBJECT_free(KSTORE_OBJECT *object);

/* Certificates. The store takes its own reference of the certificate it is given. */
X509 *KSTORE_get_certificate(KSTORE *store, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[]);
int KSTORE_store_certificate(KSTORE *store, X509 *certificate, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[]);
int KSTORE_modify_certificate(KSTORE *store, const KSTORE_ITEM search_attributes[],
                              const KSTORE_ITEM add_attributes[],
                              const KSTORE_ITEM modify_attributes[],
                              const KSTORE_ITEM delete_attributes[],
                              const KSTORE_ITEM parameters[]);
int KSTORE_delete_certificate(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[]);
void *KSTORE_list_certificate_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                    const KSTORE_ITEM parameters[]);
X509 *KSTORE_list_certificate_next(KSTORE *store, void *handle);
int KSTORE_list_certificate_end(KSTORE *store, void *handle);
int KSTORE_list_certificate_endp(KSTORE *store, void *handle);

/* Private keys. Keys returned belong to the caller (EVP_PKEY_free). */
EVP_PKEY *KSTORE_generate_key(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[]);
EVP_PKEY *KSTORE_get_private_key(KSTORE *store, const KSTORE_ITEM attributes[],
                                 const KSTORE_ITEM parameters[]);
int KSTORE_modify_private_key(KSTORE *store, const KSTORE_ITEM search_attributes[],
                              const KSTORE_ITEM add_attributes[],
                              const KSTORE_ITEM modify_attributes[],
                              const KSTORE_ITEM delete_attributes[],
                              const KSTORE_ITEM parameters[]);
int KSTORE_delete_private_key(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[]);
void *KSTORE_list_private_key_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                    const KSTORE_ITEM parameters[]);
EVP_PKEY *KSTORE_list_private_key_next(KSTORE *store, void *handle);
int KSTORE_list_private_key_end(KSTORE *store, void *handle);
int KSTORE_list_private_key_endp(KSTORE *store, void *handle);

/* Public keys. */
EVP_PKEY *KSTORE_get_public_key(KSTORE *store, const KSTORE_ITEM attributes[],
                                const KSTORE_ITEM parameters[]);
int KSTORE_modify_public_key(KSTORE *store, const KSTORE_ITEM search_attributes[],
                             const KSTORE_ITEM add_attributes[],
                             const KSTORE_ITEM modify_attributes[],
                             const KSTORE_ITEM delete_attributes[], const KSTORE_ITEM parameters[]);
int KSTORE_delete_public_key(KSTORE *store, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[]);
void *KSTORE_list_public_key_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                   const KSTORE_ITEM parameters[]);
EVP_PKEY *KSTORE_list_public_key_next(KSTORE *store, void *handle);
int KSTORE_list_public_key_end(KSTORE *store, void *handle);
int KSTORE_list_public_key_endp(KSTORE *store, void *handle);

#ifdef __cplusplus
}
#endif

#endif /* GOSTCARD_KSTORE_H */
