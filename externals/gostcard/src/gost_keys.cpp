/*
 * gostcard: token objects as OpenSSL objects. A certificate object becomes an X509; a private-key
 * or public-key object becomes an engine key (EVP_PKEY of type 811) that names the key pair by its
 * CKA_ID and carries the public value and parameter sets of the public-key object with that ID.
 */
#include <string.h>

#include "gost_keys.h"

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

namespace {

/* Search of the public-key objects for one whose value equals `value`; its ID into `id`. */
int make_id_from_pub_value(gost_engine_ctx *ctx, const unsigned char *value, unsigned char *id,
                           size_t id_size, size_t *id_len)
{
    GOST_LOG_STARTED(ctx);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!GOST_OPEN_SESSION(ctx, &session)) {
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    CK_FUNCTION_LIST *f = ctx->func_list;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    int found = 0;
    CK_RV rv = f->C_FindObjectsInit(session, search, 1);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_FindObjectsInit", rv);
    } else {
        CK_OBJECT_HANDLE handles[GOST_MAX_FOUND];
        CK_ULONG count = 0;
        rv = f->C_FindObjects(session, handles, GOST_MAX_FOUND, &count);
        if (rv != CKR_OK) {
            GOST_LOG_CKR(ctx, "C_FindObjects", rv);
            count = 0;
        }
        int read_failed = 0;
        for (CK_ULONG i = 0; i < count && !found && !read_failed; ++i) {
            unsigned char obj_value[GOST_PUB_KEY_LEN];
            unsigned char obj_id[GOST_OBJ_BUF_LEN];
            CK_ATTRIBUTE read[] = {
                {CKA_VALUE, obj_value, sizeof(obj_value)},
                {CKA_ID, obj_id, sizeof(obj_id)},
            };
            CK_RV read_rv = f->C_GetAttributeValue(session, handles[i], read, 2);
            if (read_rv != CKR_OK) {
                /* A failing read ends the search: its answer would be a guess. */
                GOST_LOG_CKR(ctx, "C_GetAttributeValue", read_rv);
                read_failed = 1;
                continue;
            }
            if (read[0].ulValueLen != GOST_PUB_KEY_LEN ||
                memcmp(obj_value, value, GOST_PUB_KEY_LEN) != 0)
                continue;
            if (read[1].ulValueLen >= GOST_OBJ_BUF_LEN || read[1].ulValueLen > id_size) {
                GOST_LOG_ERROR(ctx, "CKA_ID too long - %lu", (unsigned long)read[1].ulValueLen);
                continue;
            }
            memcpy(id, obj_id, read[1].ulValueLen);
            *id_len = read[1].ulValueLen;
            found = 1;
        }
        rv = f->C_FindObjectsFinal(session);
        if (rv != CKR_OK)
            GOST_LOG_CKR(ctx, "C_FindObjectsFinal", rv);
    }
    GOST_CLOSE_SESSION(ctx, session);
    if (!found) {
        GOST_LOG_FAILED(ctx);
        return 0;
    }
    GOST_LOG_PASSED(ctx);
    return 1;
}

} // namespace

int make_id_from_pkey(gost_engine_ctx *ctx, const EVP_PKEY *pkey, unsigned char *id,
                      size_t id_size, size_t *id_len)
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
    CK_FUNCTION_LIST *f = ctx->func_list;
    CK_ATTRIBUTE attr = {CKA_VALUE, NULL, 0};
    CK_RV rv = f->C_GetAttributeValue(session, handle, &attr, 1);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GetAttributeValue", rv);
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    /* A certificate takes 1 byte to 64 KiB; any other answer is not one. */
    if (attr.ulValueLen == 0 || attr.ulValueLen > GOST_CERT_MAX_LEN) {
        GOST_LOG_ERROR(ctx, "Wrong certificate length - %lu", (unsigned long)attr.ulValueLen);
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    CK_ULONG size = attr.ulValueLen;
    unsigned char *der = (unsigned char *)OPENSSL_malloc(size);
    if (der == NULL) {
        GOST_LOG_ERROR(ctx, "OPENSSL_malloc failed");
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    attr.pValue = der;
    attr.ulValueLen = size;
    rv = f->C_GetAttributeValue(session, handle, &attr, 1);
    X509 *x509 = NULL;
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GetAttributeValue", rv);
    } else if (attr.ulValueLen == 0 || attr.ulValueLen > size) {
        GOST_LOG_ERROR(ctx, "Wrong certificate length - %lu", (unsigned long)attr.ulValueLen);
    } else {
        const unsigned char *p = der;
        x509 = d2i_X509(NULL, &p, (long)attr.ulValueLen);
        if (x509 == NULL)
            GOST_LOG_ERROR(ctx, "d2i_X509 failed");
    }
    OPENSSL_free(der);
    if (x509 == NULL) {
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    GOST_LOG_PASSED(ctx);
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
    unsigned char params[GOST_OBJ_BUF_LEN];
    CK_ATTRIBUTE read[] = {
        {CKA_VALUE, value, (CK_ULONG)*value_size},
        {CKA_GOSTR3410_PARAMS, params, sizeof(params)},
    };
    CK_RV rv = ctx->func_list->C_GetAttributeValue(session, handle, read, 2);
    if (rv != CKR_OK) {
        GOST_LOG_CKR(ctx, "C_GetAttributeValue", rv);
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    /* The public value is exactly 64 bytes. */
    if (read[0].ulValueLen != GOST_PUB_KEY_LEN || *value_size < GOST_PUB_KEY_LEN) {
        GOST_LOG_ERROR(ctx, "Wrong public key length - %lu", (unsigned long)read[0].ulValueLen);
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    const unsigned char *p = params;
    ASN1_OBJECT *oid = read[1].ulValueLen <= sizeof(params)
                           ? d2i_ASN1_OBJECT(NULL, &p, (long)read[1].ulValueLen)
                           : NULL;
    if (oid == NULL) {
        GOST_LOG_ERROR(ctx, "d2i_ASN1_OBJECT failed ");
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    if (nid == NID_undef) {
        GOST_LOG_ERROR(ctx, "OBJ_obj2nid failed");
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    *sign_nid = nid;
    *hash_nid = NID_id_GostR3411_94_CryptoProParamSet;
    GOST_LOG_PASSED(ctx);
    return 1;
}

int get_pub_key_value_and_sign_oid_and_hash_oid_by_id(gost_engine_ctx *ctx,
                                                      const unsigned char *id, size_t id_len,
                                                      unsigned char *value, size_t *value_size,
                                                      int *sign_nid, int *hash_nid)
{
    if (ctx == NULL || id == NULL || value == NULL || value_size == NULL || sign_nid == NULL ||
        hash_nid == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    GOST_LOG_STARTED(ctx);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!GOST_OPEN_SESSION(ctx, &session)) {
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    int ok = 0;
    CK_OBJECT_HANDLE handle = get_pub_key_object_handle_by_id(ctx, session, id, id_len);
    if (handle == 0)
        GOST_LOG_ERROR(ctx, "get_pub_key_object_handle_by_id failed");
    else if (get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(
                 ctx, session, handle, value, value_size, sign_nid, hash_nid) != 1)
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_and_hash_oid_by_handle failed ");
    else
        ok = 1;
    GOST_CLOSE_SESSION(ctx, session);
    if (!ok) {
        GOST_LOG_FAILED(ctx);
        return -1;
    }
    GOST_LOG_PASSED(ctx);
    return 1;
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
    EVP_PKEY *pkey = EVP_PKEY_new();
    if (pkey == NULL) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_new failed");
        return NULL;
    }
    PKEY_GOST *data = (PKEY_GOST *)OPENSSL_zalloc(sizeof(PKEY_GOST));
    unsigned char *id_copy = id_len > 0 ? (unsigned char *)OPENSSL_memdup(id, id_len) : NULL;
    if (data == NULL || (id_len > 0 && id_copy == NULL)) {
        GOST_LOG_ERROR(ctx, "PKEY_GOST_new failed");
        OPENSSL_free(data);
        OPENSSL_free(id_copy);
        EVP_PKEY_free(pkey);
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
    if (EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, data) != 1) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_assign failed");
        ENGINE_free(data->engine);
        OPENSSL_free(id_copy);
        OPENSSL_free(data);
        EVP_PKEY_free(pkey);
        return NULL;
    }
    /* Operations on the key go to this instance's key methods. */
    if (!EVP_PKEY_set1_engine(pkey, ctx->engine)) {
        GOST_LOG_ERROR(ctx, "EVP_PKEY_set1_engine failed");
        EVP_PKEY_free(pkey);
        return NULL;
    }
    return pkey;
}

namespace {

/* Reads an object's CKA_ID into `id` (GOST_OBJ_BUF_LEN bytes) and its length into `id_len`. A
 * failure is written under the caller's name, followed by "FAILED". 1 read, 0 failed. */
int read_key_id(gost_engine_ctx *ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                unsigned char *id, CK_ULONG *id_len, const char *func, int line)
{
    CK_ATTRIBUTE read = {CKA_ID, id, GOST_OBJ_BUF_LEN};
    CK_RV rv = ctx->func_list->C_GetAttributeValue(session, handle, &read, 1);
    if (rv != CKR_OK) {
        ELOG_write(ctx->log, GOST_SRC, func, line, ELOG_TYPE_ERROR,
                   "C_GetAttributeValue failed - %s", ckr_name(rv));
    } else if (read.ulValueLen >= GOST_OBJ_BUF_LEN) {
        ELOG_write(ctx->log, GOST_SRC, func, line, ELOG_TYPE_ERROR, "CKA_ID too long - %lu",
                   (unsigned long)read.ulValueLen);
    } else {
        *id_len = read.ulValueLen;
        return 1;
    }
    ELOG_write(ctx->log, GOST_SRC, func, line, ELOG_TYPE_INFO, "FAILED");
    return 0;
}

} // namespace

EVP_PKEY *make_pkey_by_priv_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                       CK_OBJECT_HANDLE handle)
{
    if (ctx == NULL || ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    GOST_LOG_STARTED(ctx);
    unsigned char id[GOST_OBJ_BUF_LEN];
    CK_ULONG id_len = 0;
    if (!read_key_id(ctx, session, handle, id, &id_len, __func__, __LINE__))
        return NULL;
    unsigned char value[GOST_PUB_KEY_LEN];
    size_t value_size = sizeof(value);
    int sign_nid = 0, hash_nid = 0;
    if (get_pub_key_value_and_sign_oid_and_hash_oid_by_id(ctx, id, id_len, value,
                                                          &value_size, &sign_nid,
                                                          &hash_nid) != 1) {
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_ans_hash_oid_by_id failed");
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    EVP_PKEY *pkey = make_pkey_by_id_and_pubkey_value(ctx, id, id_len, value,
                                                      GOST_PUB_KEY_LEN, sign_nid, hash_nid, 1);
    if (pkey == NULL) {
        GOST_LOG_ERROR(ctx, "make_pkey_by_id_and_pubkey_value failed");
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    GOST_LOG_PASSED(ctx);
    return pkey;
}

EVP_PKEY *make_pkey_by_pub_key_handle(gost_engine_ctx *ctx, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE handle)
{
    if (ctx == NULL || ctx->func_list == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    GOST_LOG_STARTED(ctx);
    unsigned char value[GOST_PUB_KEY_LEN];
    size_t value_size = sizeof(value);
    int sign_nid = 0, hash_nid = 0;
    if (get_pub_key_value_and_sign_oid_and_hash_oid_by_handle(ctx, session, handle, value,
                                                              &value_size, &sign_nid,
                                                              &hash_nid) != 1) {
        GOST_LOG_ERROR(ctx, "get_pub_key_value_and_sign_oid_and_hash_oid_by_handle failed ");
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    unsigned char id[GOST_OBJ_BUF_LEN];
    CK_ULONG id_len = 0;
    if (!read_key_id(ctx, session, handle, id, &id_len, __func__, __LINE__))
        return NULL;
    EVP_PKEY *pkey = make_pkey_by_id_and_pubkey_value(ctx, id, id_len, value,
                                                      GOST_PUB_KEY_LEN, sign_nid, hash_nid, 1);
    if (pkey == NULL) {
        GOST_LOG_ERROR(ctx, "make_pkey_by_id_and_pubkey_value failed");
        GOST_LOG_FAILED(ctx);
        return NULL;
    }
    GOST_LOG_PASSED(ctx);
    return pkey;
}
