/*
 * gostcard: token objects as OpenSSL objects. A certificate object becomes an X509; a private-key
 * or public-key object becomes an engine key (EVP_PKEY of type 811) that names the key pair by its
 * CKA_ID and carries the public value and parameter sets of the public-key object with that ID.
 * The token lookups by class and CKA_ID, and the import of a key's public half as a session object,
 * live here beside them.
 */
#include <string.h>

#include <memory>
#include <new>

#include "gost_keys.h"
#include "gost_p11.h"
#include "platform/ossl_ptr.h"

std::string gost_id_text(const unsigned char *id, size_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    if (id == NULL)
        return text;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = id[i];
        if (c >= 0x20 && c != 0x7F && c != '\\') {
            text += (char)c;
        } else {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 0x0F];
        }
    }
    return text;
}

/* The objects an instance made lately. A private key's public half is kept for the handle and
 * the kept session the key store found it in: handles name the same object for the life of a
 * session, and the instance forgets it whenever it changes token objects itself. A certificate is
 * kept with the bytes it was parsed from and served again only for the same bytes. */
struct gost_object_memo {
    unsigned long key_session; /* serial of the kept session; 0 when no key is kept */
    CK_OBJECT_HANDLE key_handle;
    unsigned char key_id[GOST_OBJ_BUF_LEN];
    size_t key_id_len;
    unsigned char key_value[GOST_PUB_KEY_LEN];
    int key_sign_nid;
    int key_hash_nid;
    X509 *cert;
    unsigned char *cert_der;
    size_t cert_len;
    /* Objects that a search by class and ID found alone, by class and ID (gost_recall_alone);
     * NULL until the first one. */
    std::unordered_map<std::string, CK_OBJECT_HANDLE> *alone;
};

/* Objects found alone that the instance keeps at most: past them it starts again. */
static const size_t kAloneMax = 256;

void gost_forget_objects(gost_engine_ctx *ctx, int all)
{
    if (ctx == NULL || ctx->memo == NULL)
        return;
    ctx->memo->key_session = 0;
    delete ctx->memo->alone;
    ctx->memo->alone = NULL;
    if (!all)
        return;
    X509_free(ctx->memo->cert);
    OPENSSL_free(ctx->memo->cert_der);
    OPENSSL_free(ctx->memo);
    ctx->memo = NULL;
}

namespace {

gost_object_memo *object_memo(gost_engine_ctx *ctx)
{
    if (ctx->memo == NULL)
        ctx->memo = (gost_object_memo *)OPENSSL_zalloc(sizeof(gost_object_memo));
    return ctx->memo;
}

/* The certificate parsed from the same bytes before, with a reference for the caller, or the
 * newly parsed one (then kept in place of the last). NULL when the bytes do not parse. */
X509 *parse_cert(gost_engine_ctx *ctx, const unsigned char *der, size_t len)
{
    gost_object_memo *memo = object_memo(ctx);
    if (memo != NULL && memo->cert != NULL && memo->cert_len == len &&
        memcmp(memo->cert_der, der, len) == 0 && X509_up_ref(memo->cert) == 1)
        return memo->cert;
    const unsigned char *p = der;
    X509 *x509 = d2i_X509(NULL, &p, (long)len);
    if (x509 == NULL || memo == NULL)
        return x509;
    unsigned char *copy = (unsigned char *)OPENSSL_memdup(der, len);
    if (copy == NULL || X509_up_ref(x509) != 1) {
        OPENSSL_free(copy);
        return x509;
    }
    X509_free(memo->cert);
    OPENSSL_free(memo->cert_der);
    memo->cert = x509;
    memo->cert_der = copy;
    memo->cert_len = len;
    return x509;
}

/* Search of the public-key objects for one whose value equals `value`; its ID into `id`. */
int make_id_from_pub_value(gost_engine_ctx *ctx, const unsigned char *value, unsigned char *id,
                           size_t id_size, size_t *id_len)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_session session(ctx, GOST_HERE);
    if (!session.open())
        return 0;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
    int found = 0;
    gost_find_each(ctx, session.get(), search, 1, handles, GOST_MAX_FOUND, GOST_HERE,
                   [&](CK_OBJECT_HANDLE handle) {
                       unsigned char obj_value[GOST_PUB_KEY_LEN];
                       unsigned char obj_id[GOST_OBJ_BUF_LEN];
                       CK_ATTRIBUTE read[] = {
                           {CKA_VALUE, obj_value, sizeof(obj_value)},
                           {CKA_ID, obj_id, sizeof(obj_id)},
                       };
                       /* A failing read ends the search: its answer would be a guess. */
                       if (!gost_read_attrs(ctx, session.get(), handle, read, 2,
                                            GOST_HERE_AS("make_id_from_pub_value")))
                           return 0;
                       if (read[0].ulValueLen != GOST_PUB_KEY_LEN ||
                           memcmp(obj_value, value, GOST_PUB_KEY_LEN) != 0)
                           return 1;
                       if (read[1].ulValueLen >= GOST_OBJ_BUF_LEN || read[1].ulValueLen > id_size) {
                           GOST_LOG_ERROR_AS(ctx, "make_id_from_pub_value", "CKA_ID too long - %lu",
                                             (unsigned long)read[1].ulValueLen);
                           return 1;
                       }
                       memcpy(id, obj_id, read[1].ulValueLen);
                       *id_len = read[1].ulValueLen;
                       found = 1;
                       return 0;
                   });
    session.close();
    if (!found)
        return 0;
    return outcome.pass();
}

} // namespace

namespace {

std::string alone_key(CK_OBJECT_CLASS cls, const unsigned char *id, size_t id_len)
{
    std::string key((const char *)&cls, sizeof(cls));
    key.append((const char *)id, id_len);
    return key;
}

} // namespace

void gost_remember_alone(gost_engine_ctx *ctx, CK_OBJECT_CLASS cls, const unsigned char *id,
                         size_t id_len, CK_OBJECT_HANDLE handle)
{
    if (ctx == NULL || id == NULL || id_len == 0 || id_len >= GOST_OBJ_BUF_LEN ||
        handle == CK_INVALID_HANDLE)
        return;
    gost_object_memo *memo = object_memo(ctx);
    if (memo == NULL)
        return;
    if (memo->alone == NULL)
        memo->alone = new (std::nothrow) std::unordered_map<std::string, CK_OBJECT_HANDLE>();
    if (memo->alone == NULL)
        return;
    if (memo->alone->size() >= kAloneMax)
        memo->alone->clear();
    (*memo->alone)[alone_key(cls, id, id_len)] = handle;
}

CK_OBJECT_HANDLE gost_recall_alone(gost_engine_ctx *ctx, gost_session &session, CK_OBJECT_CLASS cls,
                                   const unsigned char *id, size_t id_len)
{
    if (ctx == NULL || ctx->func_list == NULL || ctx->memo == NULL || ctx->memo->alone == NULL ||
        id == NULL || id_len == 0 || id_len >= GOST_OBJ_BUF_LEN)
        return CK_INVALID_HANDLE;
    std::unordered_map<std::string, CK_OBJECT_HANDLE> &alone = *ctx->memo->alone;
    const auto found = alone.find(alone_key(cls, id, id_len));
    if (found == alone.end())
        return CK_INVALID_HANDLE;
    /* The handle must still name an object of that class with that ID (the token may have lost
     * it, or another application changed or destroyed it). */
    CK_OBJECT_CLASS object_cls = 0;
    unsigned char object_id[GOST_OBJ_BUF_LEN];
    CK_ATTRIBUTE read[] = {
        {CKA_CLASS, &object_cls, sizeof(object_cls)},
        {CKA_ID, object_id, sizeof(object_id)},
    };
    CK_RV rv = ctx->func_list->C_GetAttributeValue(session.get(), found->second, read, 2);
    if (session.renew(rv)) {
        read[0].ulValueLen = sizeof(object_cls);
        read[1].ulValueLen = sizeof(object_id);
        rv = ctx->func_list->C_GetAttributeValue(session.get(), found->second, read, 2);
    }
    if (rv == CKR_OK && read[0].ulValueLen == sizeof(object_cls) && object_cls == cls &&
        read[1].ulValueLen == id_len && memcmp(object_id, id, id_len) == 0)
        return found->second;
    alone.erase(found);
    return CK_INVALID_HANDLE;
}

/* Token lookups: objects by class and CKA_ID, and a key's public half imported as a session
 * object. */

namespace {

CK_SESSION_HANDLE handle_of(CK_SESSION_HANDLE session)
{
    return session;
}
CK_SESSION_HANDLE handle_of(const gost_session &session)
{
    return session.get();
}

/* get_object_handle_by_id in a session (a handle, or a kept session's guard). */
template <typename Session>
CK_OBJECT_HANDLE object_handle_by_id(gost_engine_ctx *ctx, Session &session, CK_OBJECT_CLASS cls,
                                     const unsigned char *id, size_t id_len, gost_where where)
{
    if (ctx == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO, "STARTED");
    gost_outcome outcome(ctx, where);
    if (handle_of(session) == CK_INVALID_HANDLE || id == NULL || id_len == 0 ||
        ctx->func_list == NULL) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR, "bad input");
        return 0;
    }
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_ID, (void *)id, (CK_ULONG)id_len},
    };
    CK_OBJECT_HANDLE handle = gost_find_one(ctx, session, tmpl, 2, where);
    if (handle == CK_INVALID_HANDLE)
        return 0;
    outcome.pass();
    return handle;
}

} // namespace

CK_OBJECT_HANDLE get_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                         CK_OBJECT_CLASS cls, const unsigned char *id,
                                         size_t id_len)
{
    return object_handle_by_id(ctx, session, cls, id, id_len, GOST_HERE);
}

CK_OBJECT_HANDLE get_object_handle_by_id(gost_engine_ctx *ctx, gost_session &session,
                                         CK_OBJECT_CLASS cls, const unsigned char *id,
                                         size_t id_len)
{
    return object_handle_by_id(ctx, session, cls, id, id_len,
                               GOST_HERE_AS("get_object_handle_by_id"));
}

CK_OBJECT_HANDLE get_priv_key_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                                  const unsigned char *id, size_t id_len)
{
    return get_object_handle_by_id(ctx, session, CKO_PRIVATE_KEY, id, id_len);
}

CK_OBJECT_HANDLE get_pub_key_object_handle_by_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                                 const unsigned char *id, size_t id_len)
{
    return get_object_handle_by_id(ctx, session, CKO_PUBLIC_KEY, id, id_len);
}

namespace {

/* import_public_key with the object made by `create(template, count, handle)`. */
template <typename Create>
int import_public_key_with(gost_engine_ctx *ctx, const PKEY_GOST *key, Create create,
                           CK_OBJECT_HANDLE *handle, gost_where where)
{
    ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_INFO, "STARTED");
    gost_outcome outcome(ctx, where);
    unsigned char params[GOST_OBJ_BUF_LEN];
    int params_len = OBJ_nid2der_buf(ctx, key->sign_nid, params, sizeof(params));
    if (params_len <= 0) {
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR,
                   "OBJ_nid2der_buf failed");
        return 0;
    }
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE key_type = CKK_GOSTR3410;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_VALUE, (void *)key->pub_key_value, GOST_PUB_KEY_LEN},
        {CKA_KEY_TYPE, &key_type, sizeof(key_type)},
        {CKA_VERIFY, (void *)&ck_true, sizeof(ck_true)},
        {CKA_TOKEN, (void *)&ck_false, sizeof(ck_false)},
        {CKA_GOSTR3410_PARAMS, params, (CK_ULONG)params_len},
    };
    bool lost = false;
    CK_RV rv = create(tmpl, (CK_ULONG)6, handle, &lost);
    if (lost)
        return 0;
    if (!gost_check_rv(ctx, "C_CreateObject", rv, where))
        return 0;
    return outcome.pass();
}

} // namespace

int import_public_key(gost_engine_ctx *ctx, const PKEY_GOST *key, CK_SESSION_HANDLE session,
                      CK_OBJECT_HANDLE *handle)
{
    if (ctx == NULL || key == NULL || session == CK_INVALID_HANDLE || handle == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    return import_public_key_with(
        ctx, key,
        [&](CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE *out, bool *) {
            return ctx->func_list != NULL
                       ? ctx->func_list->C_CreateObject(session, tmpl, count, out)
                       : CKR_CRYPTOKI_NOT_INITIALIZED;
        },
        handle, GOST_HERE);
}

int import_public_key(gost_engine_ctx *ctx, const PKEY_GOST *key, gost_session &session,
                      CK_OBJECT_HANDLE *handle)
{
    if (ctx == NULL || key == NULL || session.get() == CK_INVALID_HANDLE || handle == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    return import_public_key_with(
        ctx, key,
        [&](CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE *out, bool *lost) {
            auto create = [&]() {
                return ctx->func_list != NULL
                           ? ctx->func_list->C_CreateObject(session.get(), tmpl, count, out)
                           : CKR_CRYPTOKI_NOT_INITIALIZED;
            };
            CK_RV rv = create();
            if (session.renew(rv))
                rv = create();
            *lost = session.lost();
            return rv;
        },
        handle, GOST_HERE_AS("import_public_key"));
}

int make_id_from_pkey(gost_engine_ctx *ctx, const EVP_PKEY *pkey, unsigned char *id, size_t id_size,
                      size_t *id_len)
{
    if (ctx == NULL || pkey == NULL || id == NULL || id_len == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_INFO(ctx, "make_id_from_pkey STARTED");
    const PKEY_GOST *key = gost_pkey_data(pkey);
    if (key == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_get0 failed");
        GOST_LOG_INFO(ctx, "make_id_from_pkey FAILED");
        return 0;
    }
    if (!make_id_from_pub_value(ctx, key->pub_key_value, id, id_size, id_len)) {
        GOST_LOG_ERROR(ctx, "make_id_from_pub_value failed");
        GOST_LOG_INFO(ctx, "make_id_from_pkey FAILED");
        return 0;
    }
    GOST_LOG_INFO(ctx, "make_id_from_pkey PASSED");
    return 1;
}

X509 *make_x509_by_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle)
{
    if (ctx == NULL || ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    /* Most certificates fit this buffer: read at once. A larger one answers
     * CKR_BUFFER_TOO_SMALL, and its length is asked for and the value read as usual. */
    unsigned char first[GOST_CERT_FIRST_READ];
    CK_ATTRIBUTE attr = {CKA_VALUE, first, sizeof(first)};
    const CK_RV rv = ctx->func_list->C_GetAttributeValue(session, handle, &attr, 1);
    std::unique_ptr<unsigned char[]> der;
    const unsigned char *value = first;
    if (rv != CKR_BUFFER_TOO_SMALL) {
        /* A certificate takes 1 byte to 64 KiB; any other answer is not one. */
        if (!gost_check_rv(ctx, "C_GetAttributeValue", rv, GOST_HERE))
            return NULL;
        if (attr.ulValueLen < 1 || attr.ulValueLen > sizeof(first)) {
            GOST_LOG_ERROR(ctx, "Wrong certificate length - %lu", (unsigned long)attr.ulValueLen);
            return NULL;
        }
    } else {
        attr = {CKA_VALUE, NULL, 0};
        if (!gost_read_attr(ctx, session, handle, &attr, 1, GOST_CERT_MAX_LEN,
                            "Wrong certificate length", GOST_HERE))
            return NULL;
        const CK_ULONG size = attr.ulValueLen;
        der.reset(new (std::nothrow) unsigned char[size]);
        if (!der) {
            GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed");
            return NULL;
        }
        attr.pValue = der.get();
        if (!gost_read_attr(ctx, session, handle, &attr, 1, size, "Wrong certificate length",
                            GOST_HERE))
            return NULL;
        value = der.get();
    }
    X509 *x509 = parse_cert(ctx, value, attr.ulValueLen);
    if (x509 == NULL) {
        GOST_LOG_ERROR(ctx, "d2i_X509 failed");
        return NULL;
    }
    outcome.pass();
    return x509;
}

int get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(gost_engine_ctx *ctx,
                                                          CK_SESSION_HANDLE session,
                                                          CK_OBJECT_HANDLE handle,
                                                          unsigned char *value, size_t *value_size,
                                                          int *sign_nid, int *hash_nid)
{
    if (ctx == NULL || ctx->func_list == NULL || value == NULL || value_size == NULL ||
        sign_nid == NULL || hash_nid == NULL) {
        gost_print("Bad input\n");
        return -1;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    unsigned char params[GOST_OBJ_BUF_LEN];
    CK_ATTRIBUTE read[] = {
        {CKA_VALUE, value, (CK_ULONG)*value_size},
        {CKA_GOSTR3410_PARAMS, params, sizeof(params)},
    };
    if (!gost_read_attrs(ctx, session, handle, read, 2, GOST_HERE))
        return -1;
    /* The public value is exactly 64 bytes. */
    if (read[0].ulValueLen != GOST_PUB_KEY_LEN || *value_size < GOST_PUB_KEY_LEN) {
        GOST_LOG_ERROR(ctx, "Wrong public key length - %lu", (unsigned long)read[0].ulValueLen);
        return -1;
    }
    const unsigned char *p = params;
    ASN1_OBJECT *oid = read[1].ulValueLen <= sizeof(params)
                           ? d2i_ASN1_OBJECT(NULL, &p, (long)read[1].ulValueLen)
                           : NULL;
    if (oid == NULL) {
        GOST_LOG_ERROR(ctx, "d2i_ASN1_OBJECT failed ");
        return -1;
    }
    int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    if (nid == NID_undef) {
        GOST_LOG_ERROR(ctx, "OBJ_obj2nid failed");
        return -1;
    }
    *sign_nid = nid;
    *hash_nid = NID_id_GostR3411_94_CryptoProParamSet;
    return outcome.pass();
}

int get_pub_key_value_and_sign_oid_and_hash_oid_by_id(gost_engine_ctx *ctx, const unsigned char *id,
                                                      size_t id_len, unsigned char *value,
                                                      size_t *value_size, int *sign_nid,
                                                      int *hash_nid)
{
    if (ctx == NULL || id == NULL || value == NULL || value_size == NULL || sign_nid == NULL ||
        hash_nid == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    /* A session of its own: the caller's may hold an active search. */
    gost_session session(ctx, GOST_HERE);
    if (!session.open_kept())
        return -1;
    CK_OBJECT_HANDLE handle = get_object_handle_by_id(ctx, session, CKO_PUBLIC_KEY, id, id_len);
    if (session.lost())
        return -1;
    if (handle == 0) {
        GOST_LOG_ERROR(ctx, "get_pub_key_object_handle_by_id failed");
        return -1;
    }
    if (get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(
            ctx, session.get(), handle, value, value_size, sign_nid, hash_nid) != 1) {
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_and_hash_oid_by_handle failed ");
        return -1;
    }
    session.close();
    return outcome.pass();
}

EVP_PKEY *make_pkey_by_id_and_pubkey_value(gost_engine_ctx *ctx, const unsigned char *id,
                                           size_t id_len, const unsigned char *value,
                                           size_t value_len, int sign_nid, int hash_nid,
                                           int token_key)
{
    if (ctx == NULL || value == NULL || value_len != GOST_PUB_KEY_LEN || (id == NULL && id_len) ||
        id_len >= GOST_OBJ_BUF_LEN) {
        gost_print("Bad input\n");
        return NULL;
    }
    platform::pkey_ptr pkey(EVP_PKEY_new());
    if (!pkey) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_new failed");
        return NULL;
    }
    PKEY_GOST *data = (PKEY_GOST *)OPENSSL_zalloc(sizeof(PKEY_GOST));
    unsigned char *id_copy = id_len > 0 ? (unsigned char *)OPENSSL_memdup(id, id_len) : NULL;
    if (data == NULL || (id_len > 0 && id_copy == NULL)) {
        GOST_LOG_ERROR(ctx, "PKEY_GOST_new failed");
        OPENSSL_free(data);
        OPENSSL_free(id_copy);
        return NULL;
    }
    data->sign_nid = sign_nid;
    data->hash_nid = hash_nid;
    memcpy(data->pub_key_value, value, GOST_PUB_KEY_LEN);
    data->token_key = token_key;
    data->cka_id = id_copy;
    data->cka_id_len = (int32_t)id_len;
    data->engine = ctx->engine;
    ENGINE_up_ref(ctx->engine);
    /* From a successful assign on, the key owns its data. */
    if (EVP_PKEY_assign(pkey.get(), NID_id_GostR3410_2001, data) != 1) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_assign failed");
        ENGINE_free(data->engine);
        OPENSSL_free(id_copy);
        OPENSSL_free(data);
        return NULL;
    }
    /* Operations on the key go to this instance's key methods. */
    if (!EVP_PKEY_set1_engine(pkey.get(), ctx->engine)) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_set1_engine failed");
        return NULL;
    }
    return pkey.release();
}

namespace {

/* Reads an object's CKA_ID into `id` (GOST_OBJ_BUF_LEN bytes) and its length into `id_len`; a
 * failure is written for `where`. 1 read, 0 failed. */
int read_key_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                unsigned char *id, CK_ULONG *id_len, gost_where where)
{
    CK_ATTRIBUTE read = {CKA_ID, id, GOST_OBJ_BUF_LEN};
    if (!gost_read_attr(ctx, session, handle, &read, 0, GOST_OBJ_BUF_LEN - 1, "CKA_ID too long",
                        where))
        return 0;
    *id_len = read.ulValueLen;
    return 1;
}

/* The engine key of a token key pair from what its objects gave; a failure is written for
 * `where`. */
EVP_PKEY *token_pkey(gost_engine_ctx *ctx, const unsigned char *id, CK_ULONG id_len,
                     const unsigned char *value, int sign_nid, int hash_nid, gost_where where)
{
    EVP_PKEY *pkey = make_pkey_by_id_and_pubkey_value(ctx, id, id_len, value, GOST_PUB_KEY_LEN,
                                                      sign_nid, hash_nid, 1);
    if (pkey == NULL)
        ELOG_write(ctx->log, where.src, where.func, where.line, ELOG_TYPE_ERROR,
                   "make_pkey_by_id_and_pubkey_value failed");
    return pkey;
}

} // namespace

void gost_pub_halves_release(gost_pub_halves_source *source)
{
    if (source == NULL)
        return;
    delete source->halves;
    source->halves = NULL;
}

namespace {

/* Fills `halves` with one search of the public-key objects (the first object of an ID counts, as
 * a search by that ID would find it); 1, or 0 when the search failed. */
int read_pub_halves(gost_engine_ctx *ctx, gost_pub_halves *halves)
{
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    gost_session session(ctx, GOST_HERE);
    if (!session.open_kept())
        return 0;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    if (!gost_find_init(ctx, session, search, 1, GOST_HERE))
        return 0;
    CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
    int ok = 1;
    for (;;) {
        CK_ULONG found = 0;
        if (!gost_find_next(ctx, session.get(), handles, GOST_MAX_FOUND, &found, GOST_HERE)) {
            ok = 0;
            break;
        }
        for (CK_ULONG i = 0; i < found; ++i) {
            unsigned char id[GOST_OBJ_BUF_LEN];
            unsigned char params[GOST_OBJ_BUF_LEN];
            gost_pub_half half = {};
            CK_ATTRIBUTE read[] = {
                {CKA_ID, id, sizeof(id)},
                {CKA_VALUE, half.value, sizeof(half.value)},
                {CKA_GOSTR3410_PARAMS, params, sizeof(params)},
            };
            /* An object whose ID cannot be read is not one a key pair is found by; one whose
             * value or parameters cannot be read stays in the map as unusable, so that its key
             * pair is searched (and refused) as before. */
            CK_RV rv = ctx->func_list->C_GetAttributeValue(session.get(), handles[i], read, 3);
            if (read[0].ulValueLen >= GOST_OBJ_BUF_LEN)
                continue;
            std::string key((const char *)id, read[0].ulValueLen);
            if (halves->count(key) != 0)
                continue;
            if (rv == CKR_OK && read[1].ulValueLen == GOST_PUB_KEY_LEN &&
                read[2].ulValueLen <= sizeof(params)) {
                const unsigned char *p = params;
                ASN1_OBJECT *oid = d2i_ASN1_OBJECT(NULL, &p, (long)read[2].ulValueLen);
                half.sign_nid = oid != NULL ? OBJ_obj2nid(oid) : NID_undef;
                ASN1_OBJECT_free(oid);
                half.hash_nid = NID_id_GostR3411_94_CryptoProParamSet;
                half.usable = half.sign_nid != NID_undef;
            }
            halves->emplace(std::move(key), half);
        }
        if (found < GOST_MAX_FOUND)
            break;
    }
    if (!gost_find_final(ctx, session.get(), GOST_HERE))
        ok = 0;
    if (!ok)
        return 0;
    session.close();
    return outcome.pass();
}

/* The public half of the key pair `id` from the listing's halves, read at the first call; NULL
 * when there is none to take (the caller then searches by ID). */
const gost_pub_half *listed_pub_half(gost_engine_ctx *ctx, gost_pub_halves_source *source,
                                     const unsigned char *id, size_t id_len)
{
    /* A key pair without an ID is not found by one (the search refuses an empty ID). */
    if (source == NULL || id_len == 0)
        return NULL;
    if (!source->tried) {
        source->tried = true;
        source->halves = new (std::nothrow) gost_pub_halves();
        if (source->halves != NULL && !read_pub_halves(ctx, source->halves))
            gost_pub_halves_release(source);
    }
    if (source->halves == NULL)
        return NULL;
    gost_pub_halves::const_iterator half =
        source->halves->find(std::string((const char *)id, id_len));
    return half != source->halves->end() && half->second.usable ? &half->second : NULL;
}

} // namespace

EVP_PKEY *make_pkey_by_priv_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                       CK_OBJECT_HANDLE handle, unsigned long session_serial,
                                       const gost_known_id *known, gost_pub_halves_source *halves)
{
    if (ctx == NULL || ctx->func_list == NULL ||
        (known != NULL && known->len >= GOST_OBJ_BUF_LEN)) {
        gost_print("Bad input\n");
        return NULL;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    unsigned char id[GOST_OBJ_BUF_LEN];
    CK_ULONG id_len = 0;
    if (known != NULL) {
        if (known->len > 0)
            memcpy(id, known->id, known->len);
        id_len = known->len;
    } else if (!read_key_id(ctx, session, handle, id, &id_len, GOST_HERE)) {
        return NULL;
    }
    unsigned char value[GOST_PUB_KEY_LEN];
    size_t value_size = sizeof(value);
    int sign_nid = 0, hash_nid = 0;
    /* The same handle in the same kept session is the same key pair as last time: its public
     * object is not searched and read again. */
    gost_object_memo *memo = session_serial != 0 ? object_memo(ctx) : NULL;
    const gost_pub_half *half = NULL;
    const bool remembered = memo != NULL && memo->key_session == session_serial &&
                            memo->key_handle == handle && memo->key_id_len == id_len &&
                            memcmp(memo->key_id, id, id_len) == 0;
    if (remembered) {
        memcpy(value, memo->key_value, sizeof(value));
        sign_nid = memo->key_sign_nid;
        hash_nid = memo->key_hash_nid;
    } else if ((half = listed_pub_half(ctx, halves, id, id_len)) != NULL) {
        memcpy(value, half->value, sizeof(value));
        sign_nid = half->sign_nid;
        hash_nid = half->hash_nid;
    } else if (get_pub_key_value_and_sign_oid_and_hash_oid_by_id(
                   ctx, id, id_len, value, &value_size, &sign_nid, &hash_nid) != 1) {
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_ans_hash_oid_by_id failed");
        return NULL;
    }
    if (memo != NULL && !remembered) {
        memo->key_session = session_serial;
        memo->key_handle = handle;
        memcpy(memo->key_id, id, id_len);
        memo->key_id_len = id_len;
        memcpy(memo->key_value, value, sizeof(value));
        memo->key_sign_nid = sign_nid;
        memo->key_hash_nid = hash_nid;
    }
    EVP_PKEY *pkey = token_pkey(ctx, id, id_len, value, sign_nid, hash_nid, GOST_HERE);
    if (pkey == NULL)
        return NULL;
    if (session_serial != 0) {
        PKEY_GOST *data = gost_pkey_data(pkey);
        data->priv_handle = handle;
        data->priv_session = session_serial;
    }
    outcome.pass();
    return pkey;
}

EVP_PKEY *make_pkey_by_pub_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE handle, const gost_known_id *known)
{
    if (ctx == NULL || ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    GOST_LOG_STARTED(ctx);
    GOST_OUTCOME(outcome, ctx);
    unsigned char value[GOST_PUB_KEY_LEN];
    size_t value_size = sizeof(value);
    int sign_nid = 0, hash_nid = 0;
    if (get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(
            ctx, session, handle, value, &value_size, &sign_nid, &hash_nid) != 1) {
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_and_hash_oid_by_handle failed ");
        return NULL;
    }
    unsigned char id[GOST_OBJ_BUF_LEN];
    CK_ULONG id_len = 0;
    if (known != NULL && known->len < GOST_OBJ_BUF_LEN) {
        if (known->len > 0)
            memcpy(id, known->id, known->len);
        id_len = known->len;
    } else if (!read_key_id(ctx, session, handle, id, &id_len, GOST_HERE)) {
        return NULL;
    }
    EVP_PKEY *pkey = token_pkey(ctx, id, id_len, value, sign_nid, hash_nid, GOST_HERE);
    if (pkey != NULL)
        outcome.pass();
    return pkey;
}
