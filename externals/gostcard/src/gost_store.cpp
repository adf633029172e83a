/*
 * gostcard: the key store on the token ("PKCS11 OpenSSL store interface"). It generates GOST
 * R 34.10-2001 key pairs on the token, stores certificates, changes the label and ID of objects,
 * deletes objects and lists the certificates, public keys or private keys of the token one at a
 * time together with their label and ID.
 *
 * Generation and storing work on the instance's login session; every other operation opens a
 * session of its own, and a listing keeps its session from start to end (a kept session, given
 * back at the end, gost_p11.h). IDs and labels are taken with their real lengths: they may hold any
 * bytes, zero included.
 *
 * A listing may name one key ID (parameter KSTORE_PARAM_KEY_ID): the token then searches the
 * objects with that CKA_ID only, and the ID output is that ID without reading it again. The key-id
 * lookups of the core library list this way, so that finding one key or certificate does not
 * build every object of its class; an object such a listing found alone is taken again by its
 * handle (checked on the token) instead of a new search (gost_recall_alone). A listing of every
 * private key reads the public halves of the key pairs with one search of the public-key objects,
 * at its first key, rather than searching each key's public key by its ID: a token searches
 * through all its objects every time.
 */
#include <string.h>

#include "gost_keys.h"
#include "gost_p11.h"
#include "kstore.h"
#include "platform/ossl_ptr.h"

namespace {

/* Room of the fixed templates of modify and delete. */
const int kModifySearchItems = 2;
const int kModifyChangeItems = 4;

/* Object handles a listing fetches with one C_FindObjects. */
const CK_ULONG kListBatch = 32;

/* State of one listing. */
struct gost_store_list_handle {
    CK_SESSION_HANDLE session;
    unsigned long serial; /* of the kept session (gost_session::serial) */
    bool finding;         /* the search is active on the session */
    CK_ATTRIBUTE search_template[2];
    CK_ULONG template_count;
    CK_OBJECT_CLASS cls;
    void *label;
    size_t label_size;
    size_t *label_length;
    void *id;
    size_t id_size;
    size_t *id_length;
    /* The key ID the listing is limited to (an own copy), or none. */
    unsigned char *only_id;
    size_t only_id_len;
    bool only_id_given;
    /* A listing of every private key: the public halves of the key pairs, read once for all
     * keys instead of a search by ID for each (gost_keys.h). */
    gost_pub_halves_source halves;
    /* Handles fetched and not yet built; `exhausted` once the token had no more to give. */
    CK_OBJECT_HANDLE found[kListBatch];
    CK_ULONG found_count;
    CK_ULONG found_pos;
    bool fetched; /* the first batch was fetched */
    bool exhausted;
};

/* The instance of a store; whatever is missing is printed. */
gost_engine_ctx *store_ctx(KSTORE *store)
{
    return gost_ctx_or_print(KSTORE_get0_engine(store));
}

int type_to_class(int type, CK_OBJECT_CLASS *cls)
{
    switch (type) {
    case KSTORE_OBJECT_TYPE_X509_CERTIFICATE:
        *cls = CKO_CERTIFICATE;
        return 1;
    case KSTORE_OBJECT_TYPE_PRIVATE_KEY:
        *cls = CKO_PRIVATE_KEY;
        return 1;
    case KSTORE_OBJECT_TYPE_PUBLIC_KEY:
        *cls = CKO_PUBLIC_KEY;
        return 1;
    default:
        return 0;
    }
}

/* An item whose value is missing while its size says otherwise cannot be sent to the token. */
bool item_value_ok(const KSTORE_ITEM &item)
{
    return item.value != NULL || item.value_size == 0;
}

/* A byte string taken from an item. */
struct item_bytes {
    const void *value;
    size_t len;
    bool given;
};

/* ------------------------------------------------------------------------------------------ */
/* ID checks                                                                                   */

int find_objects_on_token_by_class_and_id(gost_engine_ctx *ctx, CK_OBJECT_CLASS cls, const void *id,
                                          size_t id_len, CK_OBJECT_HANDLE *handles,
                                          CK_ULONG capacity)
{
    if (id == NULL || id_len == 0 || handles == NULL || capacity == 0) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_session session(ctx, GOST_HERE);
    if (!session.open())
        return -1;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_ID, (void *)id, (CK_ULONG)id_len},
        {CKA_TOKEN, (void *)&ck_true, sizeof(ck_true)},
    };
    CK_ULONG count = 0;
    if (!gost_find_objects(ctx, session.get(), tmpl, 3, handles, capacity, &count, GOST_HERE))
        return -1;
    if (!session.close_retry())
        return -1;
    outcome.pass();
    return (int)count;
}

int can_we_generate_with_such_id(gost_engine_ctx *ctx, const void *id, size_t id_len)
{
    static const struct {
        CK_OBJECT_CLASS cls;
        const char *what;
    } classes[] = {
        {CKO_PRIVATE_KEY, "Private keys"},
        {CKO_PUBLIC_KEY, "Public keys"},
        {CKO_CERTIFICATE, "Certificates"},
    };
    for (const auto &c : classes) {
        CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
        int n =
            find_objects_on_token_by_class_and_id(ctx, c.cls, id, id_len, handles, GOST_MAX_FOUND);
        if (n < 0) {
            GOST_LOG_ERROR(ctx, "how_many_obj_exist_on_token_object_with_such_id failed");
            return -1;
        }
        if (n > 0) {
            GOST_LOG_ERROR(ctx, "%s with CKA_ID=\"%s\" already exist  (there are %d of them)",
                           c.what, gost_id_text((const unsigned char *)id, id_len).c_str(), n);
            return 0;
        }
    }
    return 1;
}

int can_we_set_cert_with_such_id(gost_engine_ctx *ctx, const void *id, size_t id_len)
{
    CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
    int n = find_objects_on_token_by_class_and_id(ctx, CKO_CERTIFICATE, id, id_len, handles,
                                                  GOST_MAX_FOUND);
    if (n < 0) {
        GOST_LOG_ERROR(ctx, "how_many_obj_exist_on_token_object_with_such_id failed");
        return -1;
    }
    if (n > 0) {
        GOST_LOG_ERROR(ctx,
                       "Certificates with CKA_ID=\"%s\" already exist  (there are %d of them)\n",
                       gost_id_text((const unsigned char *)id, id_len).c_str(), n);
        return 0;
    }
    return 1;
}

/* True when the token holds exactly one private key, one public key and no certificate with
 * the ID: the pair just generated is alone with it. A search that fails counts as not alone. */
bool id_still_ours(gost_engine_ctx *ctx, const void *id, size_t id_len)
{
    static const struct {
        CK_OBJECT_CLASS cls;
        int expected;
        const char *what;
    } classes[] = {
        {CKO_PRIVATE_KEY, 1, "Private keys"},
        {CKO_PUBLIC_KEY, 1, "Public keys"},
        {CKO_CERTIFICATE, 0, "Certificates"},
    };
    for (const auto &c : classes) {
        CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
        int n =
            find_objects_on_token_by_class_and_id(ctx, c.cls, id, id_len, handles, GOST_MAX_FOUND);
        if (n != c.expected) {
            GOST_LOG_ERROR(ctx, "%s with CKA_ID=\"%s\" came meanwhile (there are %d of them)",
                           c.what, gost_id_text((const unsigned char *)id, id_len).c_str(), n);
            return false;
        }
    }
    return true;
}

/* Destroys a pair that was just generated on the login session; failures are logged. */
void destroy_new_pair(gost_engine_ctx *ctx, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv)
{
    for (CK_OBJECT_HANDLE handle : {priv, pub}) {
        CK_RV rv = ctx->func_list->C_DestroyObject(ctx->login_session, handle);
        if (rv != CKR_OK)
            GOST_LOG_CKR(ctx, "C_DestroyObject", rv);
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Generate                                                                                    */

struct gen_attrs {
    item_bytes label;
    item_bytes id;
};

int generate_make_pkcs11_attrs_from_store_attrs_and_params(gost_engine_ctx *ctx, int type,
                                                           const KSTORE_ITEM attributes[],
                                                           const KSTORE_ITEM parameters[],
                                                           gen_attrs *out)
{
    if (type != KSTORE_OBJECT_TYPE_PRIVATE_KEY) {
        GOST_LOG_ERROR(ctx, "Unsupported store object type");
        return 0;
    }
    for (const KSTORE_ITEM *it = attributes; it != NULL && it->code != 0; ++it) {
        if (it->code == KSTORE_ATTR_FRIENDLYNAME && item_value_ok(*it)) {
            out->label = {it->value, it->value_size, true};
        } else if (it->code == KSTORE_ATTR_KEYID) {
            /* accepted, no effect */
        } else {
            GOST_LOG_ERROR(ctx, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
    }
    for (const KSTORE_ITEM *it = parameters; it != NULL && it->code != 0; ++it) {
        if (it->code == KSTORE_PARAM_KEY_ID && item_value_ok(*it)) {
            out->id = {it->value, it->value_size, true};
        } else {
            GOST_LOG_ERROR(ctx, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
    }
    return 1;
}

KSTORE_OBJECT *gost_store_generate(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                                   const KSTORE_ITEM parameters[])
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return NULL;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    /* The token objects change: what the instance kept of them is forgotten. */
    gost_forget_objects(ctx, 0);
    gen_attrs attrs = {};
    if (!generate_make_pkcs11_attrs_from_store_attrs_and_params(ctx, type, attributes, parameters,
                                                                &attrs)) {
        GOST_LOG_ERROR(ctx, "generate_make_pkcs11_attrs_from_store_attrs_and_params failed");
        return NULL;
    }
    int free_id = can_we_generate_with_such_id(ctx, attrs.id.value, attrs.id.len);
    if (free_id < 0) {
        GOST_LOG_ERROR(ctx, "can_we_generate_with_such_id failed");
        return NULL;
    }
    if (free_id == 0) {
        GOST_LOG_ERROR(ctx, "We can't generate with such ID");
        return NULL;
    }
    CK_ATTRIBUTE tmpl[] = {
        {CKA_TOKEN, (void *)&ck_true, sizeof(ck_true)},
        {CKA_LABEL, (void *)attrs.label.value, (CK_ULONG)attrs.label.len},
        {CKA_ID, (void *)attrs.id.value, (CK_ULONG)attrs.id.len},
        {CKA_GOSTR3410_PARAMS, ctx->key_pair_params, ctx->key_pair_params_len},
    };
    CK_ATTRIBUTE pub_tmpl[4], priv_tmpl[4];
    memcpy(pub_tmpl, tmpl, sizeof(tmpl));
    memcpy(priv_tmpl, tmpl, sizeof(tmpl));
    CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_RV rv = ctx->func_list != NULL
                   ? ctx->func_list->C_GenerateKeyPair(ctx->login_session, &mech, pub_tmpl, 4,
                                                       priv_tmpl, 4, &pub, &priv)
                   : CKR_CRYPTOKI_NOT_INITIALIZED;
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GenerateKeyPair", rv);
        return NULL;
    }
    /* The ID check and the generation are separate token calls: another application may have
     * made objects with the ID in between. Then the new pair goes again, and the ID stays with
     * the other's objects only. */
    if (attrs.id.len > 0 && !id_still_ours(ctx, attrs.id.value, attrs.id.len)) {
        destroy_new_pair(ctx, pub, priv);
        GOST_LOG_ERROR(ctx, "We can't generate with such ID");
        return NULL;
    }
    /* From here on the new pair stays on the token whatever happens. */
    platform::pkey_ptr pkey(make_pkey_by_priv_key_handle(ctx, ctx->login_session, priv));
    if (!pkey) {
        GOST_LOG_ERROR(ctx, "make_pkey_by_priv_key_handle failed");
        return NULL;
    }
    KSTORE_OBJECT *object = KSTORE_OBJECT_new();
    if (object == NULL) {
        GOST_LOG_ERROR(ctx, "STORE_OBJECT_new failed");
        return NULL;
    }
    object->type = KSTORE_OBJECT_TYPE_PRIVATE_KEY;
    object->data.key = pkey.release();
    outcome.pass();
    return object;
}

/* ------------------------------------------------------------------------------------------ */
/* Store                                                                                       */

/* Reads the label and key-ID items of a certificate to store; 0 with the record (for `func`) for
 * any other. */
int parse_store_items(gost_engine_ctx *ctx, const KSTORE_ITEM attributes[],
                      const KSTORE_ITEM parameters[], item_bytes *label, item_bytes *id,
                      const char *func)
{
    for (const KSTORE_ITEM *it = attributes; it != NULL && it->code != 0; ++it) {
        if (it->code != KSTORE_ATTR_FRIENDLYNAME || !item_value_ok(*it)) {
            GOST_LOG_ERROR_AS(ctx, func, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
        *label = {it->value, it->value_size, true};
    }
    for (const KSTORE_ITEM *it = parameters; it != NULL && it->code != 0; ++it) {
        if (it->code != KSTORE_PARAM_KEY_ID || !item_value_ok(*it)) {
            GOST_LOG_ERROR_AS(ctx, func, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
        *id = {it->value, it->value_size, true};
    }
    return 1;
}

int gost_store_store(KSTORE *store, int type, KSTORE_OBJECT *data, const KSTORE_ITEM attributes[],
                     const KSTORE_ITEM parameters[])
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_forget_objects(ctx, 0);
    if (type != KSTORE_OBJECT_TYPE_X509_CERTIFICATE) {
        GOST_LOG_ERROR(ctx, "Unsupported store object type");
        return 0;
    }
    if (data == NULL || data->type != KSTORE_OBJECT_TYPE_X509_CERTIFICATE ||
        data->data.certificate == NULL) {
        GOST_LOG_ERROR(ctx, "Bad object on input");
        outcome.dismiss();
        return 0;
    }
    X509 *cert = data->data.certificate;
    unsigned char *der_out = NULL;
    const int der_len = i2d_X509(cert, &der_out);
    platform::ossl_bytes_ptr der(der_out);
    if (der_len <= 0 || !der) {
        GOST_LOG_ERROR(ctx, "x5092der_buf failed");
        return 0;
    }
    platform::pkey_ptr pubkey(X509_get_pubkey(cert));
    if (!pubkey) {
        GOST_LOG_ERROR(ctx, "X509_get_X509_PUBKEY failed");
        return 0;
    }
    item_bytes label = {NULL, 0, false};
    item_bytes id = {NULL, 0, false};
    if (!parse_store_items(ctx, attributes, parameters, &label, &id, __func__))
        return 0;
    unsigned char found_id[GOST_OBJ_BUF_LEN];
    if (id.given) {
        int free_id = can_we_generate_with_such_id(ctx, id.value, id.len);
        if (free_id <= 0) {
            GOST_LOG_ERROR(ctx, free_id < 0 ? "can_we_generate_with_such_id failed"
                                            : "We can't store with such ID");
            return 0;
        }
    } else {
        /* The certificate takes the ID of the public-key object of its own key pair. */
        size_t found_len = 0;
        if (!make_id_from_pkey(ctx, pubkey.get(), found_id, sizeof(found_id), &found_len)) {
            GOST_LOG_ERROR(ctx, "make_id_from_pkey failed");
            return 0;
        }
        id = {found_id, found_len, true};
        int free_id = can_we_set_cert_with_such_id(ctx, id.value, id.len);
        if (free_id <= 0) {
            GOST_LOG_ERROR(ctx, free_id < 0 ? "can_we_set_cert_with_such_id failed"
                                            : "We can't store with such ID");
            return 0;
        }
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_ID, (void *)id.value, (CK_ULONG)id.len},
        {CKA_VALUE, der.get(), (CK_ULONG)der_len},
        {CKA_TOKEN, (void *)&ck_true, sizeof(ck_true)},
        {CKA_PRIVATE, (void *)&ck_false, sizeof(ck_false)},
        {CKA_LABEL, (void *)label.value, (CK_ULONG)label.len},
    };
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = ctx->func_list != NULL ? ctx->func_list->C_CreateObject(ctx->login_session, tmpl,
                                                                       label.given ? 6 : 5, &handle)
                                      : CKR_CRYPTOKI_NOT_INITIALIZED;
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_CreateObject", rv);
        return 0;
    }
    return outcome.pass();
}

/* ------------------------------------------------------------------------------------------ */
/* Modify and delete                                                                           */

/* Adds the label and ID items of an array to a template with room for `room` of them; 0 with the
 * record for another code, a bad value or more items than the template holds. */
int add_label_id_items(gost_engine_ctx *ctx, const KSTORE_ITEM items[], CK_ATTRIBUTE *tmpl,
                       int *count, int room)
{
    int added = 0;
    for (const KSTORE_ITEM *it = items; it != NULL && it->code != 0; ++it) {
        CK_ATTRIBUTE_TYPE attr;
        if (it->code == KSTORE_ATTR_FRIENDLYNAME && item_value_ok(*it)) {
            attr = CKA_LABEL;
        } else if (it->code == KSTORE_ATTR_KEYID && item_value_ok(*it)) {
            attr = CKA_ID;
        } else {
            GOST_LOG_ERROR(ctx, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
        if (added == room) {
            GOST_LOG_ERROR(ctx, "Too many OPENSSL_ITEM items (room for %d)", room);
            return 0;
        }
        tmpl[*count] = {attr, it->value, (CK_ULONG)it->value_size};
        ++*count;
        ++added;
    }
    return 1;
}

/* Finds up to GOST_MAX_FOUND objects matching `search` in a session of its own and applies
 * `action` to each while the search runs, the first failure stopping. Records go to `where`.
 * 1 done, 0 failed. */
template <typename Action>
int for_each_found(gost_engine_ctx *ctx, CK_ATTRIBUTE *search, CK_ULONG search_count,
                   gost_where where, Action action)
{
    gost_session session(ctx, where);
    if (!session.open())
        return 0;
    CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
    if (!gost_find_each(
            ctx, session.get(), search, search_count, handles, GOST_MAX_FOUND, where,
            [&](CK_OBJECT_HANDLE handle) { return action(ctx->func_list, session.get(), handle); }))
        return 0;
    return session.close();
}

int gost_store_modify(KSTORE *store, int type, const KSTORE_ITEM search_attributes[],
                      const KSTORE_ITEM add_attributes[], const KSTORE_ITEM modify_attributes[],
                      const KSTORE_ITEM delete_attributes[], const KSTORE_ITEM parameters[])
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_forget_objects(ctx, 0);
    CK_OBJECT_CLASS cls = 0;
    if (!type_to_class(type, &cls)) {
        GOST_LOG_ERROR(ctx, "Unsupported store object type");
        return 0;
    }
    CK_ATTRIBUTE search[1 + kModifySearchItems];
    CK_ATTRIBUTE change[kModifyChangeItems];
    int search_count = 0, change_count = 0;
    search[search_count++] = {CKA_CLASS, &cls, sizeof(cls)};
    if (!add_label_id_items(ctx, search_attributes, search, &search_count, kModifySearchItems) ||
        !add_label_id_items(ctx, modify_attributes, change, &change_count, kModifyChangeItems))
        return 0;
    /* A search by class alone would change every object of the class. */
    if (search_count == 1) {
        GOST_LOG_ERROR(ctx, "No search attributes");
        return 0;
    }
    const gost_where where = GOST_HERE;
    if (!for_each_found(ctx, search, (CK_ULONG)search_count, where,
                        [&](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
                            CK_RV rv = f->C_SetAttributeValue(s, h, change, (CK_ULONG)change_count);
                            if (rv != CKR_OK) {
                                GOST_LOG_CKR_AS(ctx, where.func, "C_SetAttributeValue", rv);
                                return 0;
                            }
                            return 1;
                        }))
        return 0;
    return outcome.pass();
}

struct delete_template {
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE attrs[2];
    CK_ULONG count;
};

int parse_delete_params(gost_engine_ctx *ctx, delete_template *tmpl, int type,
                        const KSTORE_ITEM parameters[])
{
    if (!type_to_class(type, &tmpl->cls)) {
        GOST_LOG_ERROR(ctx, "Unsupported store object type");
        return 0;
    }
    tmpl->attrs[0] = {CKA_CLASS, &tmpl->cls, sizeof(tmpl->cls)};
    tmpl->count = 1;
    for (const KSTORE_ITEM *it = parameters; it != NULL && it->code != 0; ++it) {
        if (it->code != KSTORE_PARAM_KEY_ID) {
            gost_print("Unsupported OPENSSL_ITEM code\n");
            return 0;
        }
        /* The length comes through value_length; without one the item's size stands. */
        size_t len = it->value_length != NULL ? *it->value_length : it->value_size;
        if (len > it->value_size || (it->value == NULL && len > 0)) {
            GOST_LOG_ERROR(ctx, "Bad key ID length - %lu", (unsigned long)len);
            return 0;
        }
        if (tmpl->count == 2) {
            GOST_LOG_ERROR(ctx, "Too many OPENSSL_ITEM items (room for %d)", 1);
            return 0;
        }
        tmpl->attrs[tmpl->count++] = {CKA_ID, it->value, (CK_ULONG)len};
    }
    /* Without an ID the search would take every object of the class. */
    if (tmpl->count == 1) {
        GOST_LOG_ERROR(ctx, "No key ID to delete");
        return 0;
    }
    return 1;
}

int gost_store_delete(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                      const KSTORE_ITEM parameters[])
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return 0;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_forget_objects(ctx, 0);
    delete_template tmpl;
    if (!parse_delete_params(ctx, &tmpl, type, parameters)) {
        GOST_LOG_ERROR(ctx, "parse_delete_params failed");
        return 0;
    }
    const gost_where where = GOST_HERE;
    if (!for_each_found(ctx, tmpl.attrs, tmpl.count, where,
                        [&](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
                            CK_RV rv = f->C_DestroyObject(s, h);
                            if (rv != CKR_OK) {
                                GOST_LOG_CKR_AS(ctx, where.func, "C_DestroyObject", rv);
                                return 0;
                            }
                            return 1;
                        }))
        return 0;
    return outcome.pass();
}

/* ------------------------------------------------------------------------------------------ */
/* Listing                                                                                     */

int gost_store_list_end(KSTORE *store, void *handle);

int parse_find_params(gost_engine_ctx *ctx, gost_store_list_handle *list, int type,
                      const KSTORE_ITEM attributes[], const KSTORE_ITEM parameters[])
{
    if (!type_to_class(type, &list->cls)) {
        GOST_LOG_ERROR(ctx, "Unsupported store object type");
        return 0;
    }
    for (const KSTORE_ITEM *it = attributes; it != NULL && it->code != 0; ++it) {
        if (it->code == KSTORE_ATTR_FRIENDLYNAME) {
            list->label = it->value;
            list->label_size = it->value_size;
            list->label_length = it->value_length;
        } else if (it->code == KSTORE_ATTR_KEYID) {
            list->id = it->value;
            list->id_size = it->value_size;
            list->id_length = it->value_length;
        } else {
            GOST_LOG_ERROR(ctx, "Unsupported OPENSSL_ITEM code");
            return 0;
        }
    }
    list->search_template[0] = {CKA_CLASS, &list->cls, sizeof(list->cls)};
    list->template_count = 1;
    /* A key ID to limit the listing to; other parameters are not read. An empty ID limits
     * nothing (every object is listed and the caller compares). */
    for (const KSTORE_ITEM *it = parameters; it != NULL && it->code != 0; ++it) {
        if (it->code != KSTORE_PARAM_KEY_ID || !item_value_ok(*it) || it->value_size == 0 ||
            it->value_size >= GOST_OBJ_BUF_LEN)
            continue;
        OPENSSL_free(list->only_id);
        list->only_id = (unsigned char *)OPENSSL_memdup(it->value, it->value_size);
        if (list->only_id == NULL) {
            GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed");
            return 0;
        }
        list->only_id_len = it->value_size;
        list->only_id_given = true;
    }
    if (list->only_id_given) {
        list->search_template[1] = {CKA_ID, list->only_id, (CK_ULONG)list->only_id_len};
        list->template_count = 2;
    }
    return 1;
}

void *gost_store_list_start(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                            const KSTORE_ITEM parameters[])
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return NULL;
    GOST_LOG_STARTED(ctx);
    gost_store_list_handle *list =
        (gost_store_list_handle *)OPENSSL_zalloc(sizeof(gost_store_list_handle));
    if (list == NULL) {
        GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed");
        GOST_LOG_INFO(ctx, "gost_store_list_start FAILED");
        return NULL;
    }
    list->session = CK_INVALID_HANDLE;
    int ok = 0;
    gost_session session(ctx, GOST_HERE);
    if (session.open_kept()) {
        if (!parse_find_params(ctx, list, type, attributes, parameters)) {
            GOST_LOG_ERROR(ctx, "parse_find_params failed");
        } else {
            /* An object found alone by its ID before is taken again without a search. */
            const CK_OBJECT_HANDLE known =
                list->only_id_given
                    ? gost_recall_alone(ctx, session, list->cls, list->only_id, list->only_id_len)
                    : CK_INVALID_HANDLE;
            if (known != CK_INVALID_HANDLE) {
                list->found[0] = known;
                list->found_count = 1;
                list->fetched = true;
                list->exhausted = true;
                ok = 1;
            } else if (!session.lost()) {
                ok = gost_find_init(ctx, session, list->search_template, list->template_count,
                                    GOST_HERE);
                list->finding = ok != 0;
            }
        }
        /* The listing keeps its session until gost_store_list_end, which gives it back. */
        list->serial = session.serial();
        list->session = session.release();
    }
    if (!ok) {
        gost_store_list_end(store, list);
        GOST_LOG_INFO(ctx, "gost_store_list_start FAILED");
        return NULL;
    }
    GOST_LOG_INFO(ctx, "gost_store_list_start PASSED");
    return list;
}

/* Empties the caller's label and ID outputs. */
void clear_outputs(gost_store_list_handle *list)
{
    if (list->label != NULL && list->label_size > 0)
        memset(list->label, 0, list->label_size);
    if (list->label_length != NULL)
        *list->label_length = 0;
    if (list->id != NULL && list->id_size > 0)
        memset(list->id, 0, list->id_size);
    if (list->id_length != NULL)
        *list->id_length = 0;
}

/* The label and the ID of a listed object in one read, when both are asked for; 0 when that read
 * does not succeed whole (the caller then reads them one by one). */
int read_label_and_id(gost_engine_ctx *ctx, gost_store_list_handle *list, CK_OBJECT_HANDLE handle)
{
    CK_ATTRIBUTE read[] = {
        {CKA_LABEL, list->label, (CK_ULONG)list->label_size},
        {CKA_ID, list->id, (CK_ULONG)list->id_size},
    };
    if (ctx->func_list->C_GetAttributeValue(list->session, handle, read, 2) != CKR_OK ||
        read[0].ulValueLen > list->label_size || read[1].ulValueLen > list->id_size ||
        read[1].ulValueLen > GOST_OBJ_BUF_LEN - 1) {
        clear_outputs(list);
        return 0;
    }
    if (list->label_length != NULL)
        *list->label_length = read[0].ulValueLen;
    if (list->id_length != NULL)
        *list->id_length = read[1].ulValueLen;
    return 1;
}

KSTORE_OBJECT *make_object_to_return(gost_engine_ctx *ctx, KSTORE *store,
                                     gost_store_list_handle *list, CK_OBJECT_HANDLE handle)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    platform::owned<KSTORE_OBJECT, KSTORE_OBJECT_free> object(KSTORE_OBJECT_new());
    if (!object) {
        GOST_LOG_ERROR(ctx, "STORE_OBJECT_new failed");
        return NULL;
    }
    clear_outputs(list);
    /* With the listing limited to one ID, that is the object's ID: it fills the output as the
     * token's answer would. */
    const bool id_known =
        list->only_id_given && list->id != NULL && list->id_size >= list->only_id_len;
    if (id_known) {
        memcpy(list->id, list->only_id, list->only_id_len);
        if (list->id_length != NULL)
            *list->id_length = list->only_id_len;
    }
    const bool both_read = !id_known && list->label != NULL && list->id != NULL &&
                           read_label_and_id(ctx, list, handle);
    if (list->label != NULL && !both_read) {
        CK_ATTRIBUTE read = {CKA_LABEL, list->label, (CK_ULONG)list->label_size};
        CK_RV rv = ctx->func_list->C_GetAttributeValue(list->session, handle, &read, 1);
        if (rv != CKR_OK || read.ulValueLen > list->label_size) {
            /* An unreadable label is reported empty. */
            if (list->label_size > 0)
                memset(list->label, 0, list->label_size);
        } else if (list->label_length != NULL) {
            *list->label_length = read.ulValueLen;
        }
    }
    /* Whatever failed, the caller's outputs are left empty. */
    auto fail = [list]() -> KSTORE_OBJECT * {
        clear_outputs(list);
        return NULL;
    };
    if (list->id != NULL && !id_known && !both_read) {
        CK_ATTRIBUTE read = {CKA_ID, list->id, (CK_ULONG)list->id_size};
        if (!gost_read_attr(ctx, list->session, handle, &read, 0, GOST_OBJ_BUF_LEN - 1,
                            "CKA_ID too long", GOST_HERE))
            return fail();
        if (list->id_length != NULL)
            *list->id_length = read.ulValueLen;
    }
    /* The ID as the listing has it (filled just now), so that the key is not read again. */
    gost_known_id known = {NULL, 0};
    const gost_known_id *id = NULL;
    if (list->only_id_given) {
        known = {list->only_id, list->only_id_len};
        id = &known;
    } else if (list->id != NULL && list->id_length != NULL) {
        known = {(const unsigned char *)list->id, *list->id_length};
        id = &known;
    }
    switch (list->cls) {
    case CKO_CERTIFICATE:
        object->type = KSTORE_OBJECT_TYPE_X509_CERTIFICATE;
        object->data.certificate = make_x509_by_handle(ctx, list->session, handle);
        if (object->data.certificate == NULL)
            return fail();
        break;
    case CKO_PUBLIC_KEY:
        object->type = KSTORE_OBJECT_TYPE_PUBLIC_KEY;
        object->data.key = make_pkey_by_pub_key_handle(ctx, list->session, handle, id);
        if (object->data.key == NULL) {
            GOST_LOG_ERROR(ctx, "make_pkey_by_pub_key_handle failed");
            return fail();
        }
        break;
    default:
        object->type = KSTORE_OBJECT_TYPE_PRIVATE_KEY;
        object->data.key =
            make_pkey_by_priv_key_handle(ctx, list->session, handle, list->serial, id,
                                         list->only_id_given ? NULL : &list->halves);
        if (object->data.key == NULL) {
            GOST_LOG_ERROR(ctx, "make_pkey_by_priv_key_handle failed");
            return fail();
        }
        break;
    }
    /* The key is served by the store's instance (make_pkey_by_id_and_pubkey_value). */
    outcome.pass();
    return object.release();
}

KSTORE_OBJECT *gost_store_list_next(KSTORE *store, void *handle)
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return NULL;
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_store_list_handle *list = (gost_store_list_handle *)handle;
    if (list == NULL) {
        GOST_LOG_ERROR(ctx, "handle is NULL");
        return NULL;
    }
    for (;;) {
        /* The handles come in batches; the token is asked again once a batch is used up, until
         * it gives fewer than asked for. */
        if (list->found_pos == list->found_count && !list->exhausted) {
            CK_ULONG count = 0;
            if (!gost_find_next(ctx, list->session, list->found, kListBatch, &count, GOST_HERE))
                return NULL;
            list->found_count = count;
            list->found_pos = 0;
            list->exhausted = count < kListBatch;
            /* A search by ID that found one object: the next one for that ID takes it again. */
            if (!list->fetched && list->only_id_given && count == 1)
                gost_remember_alone(ctx, list->cls, list->only_id, list->only_id_len,
                                    list->found[0]);
            list->fetched = true;
        }
        if (list->found_pos == list->found_count) {
            clear_outputs(list);
            GOST_LOG_INFO(ctx, "No such objects");
            outcome.dismiss();
            return NULL;
        }
        const CK_OBJECT_HANDLE object_handle = list->found[list->found_pos++];
        KSTORE_OBJECT *object = make_object_to_return(ctx, store, list, object_handle);
        if (object != NULL) {
            outcome.pass();
            return object;
        }
        /* One broken object must not end the listing and hide every later one: it is passed
         * over. */
        GOST_LOG_ERROR(ctx, "make_object_to_return failed");
    }
}

int gost_store_list_end(KSTORE *store, void *handle)
{
    gost_engine_ctx *ctx = store_ctx(store);
    if (ctx == NULL)
        return 0;
    gost_store_list_handle *list = (gost_store_list_handle *)handle;
    if (list == NULL)
        return 1;
    GOST_LOG_STARTED(ctx);
    if (list->session != CK_INVALID_HANDLE) {
        /* The kept session goes back for the next operation once its search is over; a search
         * that will not end closes it. */
        if (!list->finding || ctx->func_list->C_FindObjectsFinal(list->session) == CKR_OK)
            gost_give_back_session(ctx, list->session, list->serial);
        else
            gost_close_session(ctx, list->session, GOST_HERE);
        list->session = CK_INVALID_HANDLE;
    }
    OPENSSL_free(list->only_id);
    gost_pub_halves_release(&list->halves);
    OPENSSL_free(list);
    GOST_LOG_PASSED(ctx);
    return 1;
}

KSTORE_OBJECT *gost_store_get(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[])
{
    void *list = gost_store_list_start(store, type, attributes, parameters);
    if (list == NULL)
        return NULL;
    KSTORE_OBJECT *object = gost_store_list_next(store, list);
    gost_store_list_end(store, list);
    return object;
}

/* ------------------------------------------------------------------------------------------ */
/* Method table                                                                                */

int gost_store_init(KSTORE *store)
{
    return 1;
}

void gost_store_clean(KSTORE *store)
{
}

int gost_store_list_endp(KSTORE *store, void *handle)
{
    return 0;
}

int gost_store_generic_stub(KSTORE *store, const KSTORE_ITEM attributes[],
                            const KSTORE_ITEM parameters[])
{
    return 1;
}

int gost_store_ctrl(KSTORE *store, int cmd, long i, void *p, void (*f)(void))
{
    return 1;
}

const KSTORE_METHOD gost_store_method = {
    "PKCS11 OpenSSL store interface",
    gost_store_init,
    gost_store_clean,
    gost_store_generate,
    gost_store_get,
    gost_store_store,
    gost_store_modify,
    NULL, /* revoke_object */
    gost_store_delete,
    gost_store_list_start,
    gost_store_list_next,
    gost_store_list_end,
    gost_store_list_endp,
    NULL, /* update_store */
    gost_store_generic_stub,
    gost_store_generic_stub,
    gost_store_ctrl,
};

} // namespace

const struct kstore_method_st *gost_kstore_method(ENGINE *e)
{
    return gost_get_ctx(e) != NULL ? &gost_store_method : NULL;
}
