// Front-end of the key store: store objects on an engine and the calls that drive its method table.
#include "kstore.h"

#include <openssl/crypto.h>

// Binds a method table to the engine that supplied it; both constructors reject a null table, so
// every other function can read meth without checking it.
struct kstore_st {
    const KSTORE_METHOD *meth;
    ENGINE *engine; // functional reference, or null for a store made on a bare table
};

extern "C" {

KSTORE *KSTORE_new_method(const KSTORE_METHOD *method)
{
    if (method == nullptr)
        return nullptr;
    // Zero-filled allocation leaves engine null, which is how KSTORE_free knows not to release an
    // engine reference for a store built on a bare table.
    KSTORE *store = static_cast<KSTORE *>(OPENSSL_zalloc(sizeof(KSTORE)));
    if (store == nullptr)
        return nullptr;
    store->meth = method;
    // The init callback sees a store whose meth is already set; on failure only the allocation is
    // released and clean is not called.
    if (method->init != nullptr && method->init(store) != 1) {
        OPENSSL_free(store);
        return nullptr;
    }
    return store;
}

KSTORE *KSTORE_new_engine(ENGINE *engine)
{
    if (engine == nullptr)
        return nullptr;
    const KSTORE_METHOD *method = nullptr;
    // The command goes straight to the engine's control function; an engine without a store
    // answers anything but 1 or leaves the table empty.
    if (ENGINE_ctrl(engine, KSTORE_CTRL_GET_METHOD, 0, &method, nullptr) != 1 || method == nullptr)
        return nullptr;
    // ENGINE_init takes the functional reference that KSTORE_free later gives back through
    // ENGINE_finish.
    if (!ENGINE_init(engine))
        return nullptr;
    KSTORE *store = static_cast<KSTORE *>(OPENSSL_zalloc(sizeof(KSTORE)));
    if (store == nullptr) {
        ENGINE_finish(engine);
        return nullptr;
    }
    store->meth = method;
    store->engine = engine;
    // Unlike KSTORE_new_method, init runs with store->engine already set, so the callback can
    // reach its engine.
    if (method->init != nullptr && method->init(store) != 1) {
        ENGINE_finish(engine);
        OPENSSL_free(store);
        return nullptr;
    }
    return store;
}

void KSTORE_free(KSTORE *store)
{
    if (store == nullptr)
        return;
    // clean runs before ENGINE_finish, so the method can still use the engine while tearing down
    // its own state.
    if (store->meth->clean != nullptr)
        store->meth->clean(store);
    if (store->engine != nullptr)
        ENGINE_finish(store->engine);
    OPENSSL_free(store);
}

ENGINE *KSTORE_get0_engine(const KSTORE *store)
{
    return store != nullptr ? store->engine : nullptr;
}

const KSTORE_METHOD *KSTORE_get0_method(const KSTORE *store)
{
    return store != nullptr ? store->meth : nullptr;
}

// Passes the command through unchanged; 0 doubles as the answer for a null store and for a table
// without a ctrl entry, so callers cannot tell those apart from a command the method rejected with
// 0.
int KSTORE_ctrl(KSTORE *store, int cmd, long i, void *p, void (*f)(void))
{
    if (store == nullptr || store->meth->ctrl == nullptr)
        return 0;
    return store->meth->ctrl(store, cmd, i, p, f);
}

KSTORE_OBJECT *KSTORE_OBJECT_new(void)
{
    // Returns an object with zero-filled type and data; the caller sets both before handing it to
    // a method.
    return static_cast<KSTORE_OBJECT *>(OPENSSL_zalloc(sizeof(KSTORE_OBJECT)));
}

void KSTORE_OBJECT_free(KSTORE_OBJECT *object)
{
    if (object == nullptr)
        return;
    // Frees the payload according to type, so type and the union member in use must agree; for any
    // type other than these three, only the object itself is released.
    switch (object->type) {
    case KSTORE_OBJECT_TYPE_X509_CERTIFICATE:
        X509_free(object->data.certificate);
        break;
    case KSTORE_OBJECT_TYPE_PRIVATE_KEY:
    case KSTORE_OBJECT_TYPE_PUBLIC_KEY:
        EVP_PKEY_free(object->data.key);
        break;
    default:
        break;
    }
    OPENSSL_free(object);
}

} // extern "C"

namespace {

// Takes the certificate out of an object the store returned and frees the object; null when the
// object is missing, of another type or empty.
X509 *take_certificate(KSTORE_OBJECT *object)
{
    if (object == nullptr)
        return nullptr;
    // The field is cleared before KSTORE_OBJECT_free so the certificate handed back is not freed
    // along with the object; on a type mismatch the object and whatever it held are freed and null
    // is returned.
    X509 *cert = nullptr;
    if (object->type == KSTORE_OBJECT_TYPE_X509_CERTIFICATE) {
        cert = object->data.certificate;
        object->data.certificate = nullptr;
    }
    KSTORE_OBJECT_free(object);
    return cert;
}

// Same ownership transfer as take_certificate, but the wanted type is passed in so a public key
// object is never handed out where a private key was asked for, or the reverse.
EVP_PKEY *take_key(KSTORE_OBJECT *object, int type)
{
    if (object == nullptr)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (object->type == type) {
        key = object->data.key;
        object->data.key = nullptr;
    }
    KSTORE_OBJECT_free(object);
    return key;
}

// Each helper below returns the same value for a null store as for a table lacking the entry: null
// for pointers, 0 for ints.
KSTORE_OBJECT *get_object(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                          const KSTORE_ITEM parameters[])
{
    if (store == nullptr || store->meth->get_object == nullptr)
        return nullptr;
    return store->meth->get_object(store, type, attributes, parameters);
}

int modify_object(KSTORE *store, int type, const KSTORE_ITEM search[], const KSTORE_ITEM add[],
                  const KSTORE_ITEM modify[], const KSTORE_ITEM del[], const KSTORE_ITEM params[])
{
    if (store == nullptr || store->meth->modify_object == nullptr)
        return 0;
    return store->meth->modify_object(store, type, search, add, modify, del, params);
}

int delete_object(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                  const KSTORE_ITEM parameters[])
{
    if (store == nullptr || store->meth->delete_object == nullptr)
        return 0;
    return store->meth->delete_object(store, type, attributes, parameters);
}

void *list_start(KSTORE *store, int type, const KSTORE_ITEM attributes[],
                 const KSTORE_ITEM parameters[])
{
    if (store == nullptr || store->meth->list_object_start == nullptr)
        return nullptr;
    return store->meth->list_object_start(store, type, attributes, parameters);
}

// The handle is whatever list_start returned and is passed to the method untouched.
KSTORE_OBJECT *list_next(KSTORE *store, void *handle)
{
    if (store == nullptr || store->meth->list_object_next == nullptr)
        return nullptr;
    return store->meth->list_object_next(store, handle);
}

int list_end(KSTORE *store, void *handle)
{
    if (store == nullptr || store->meth->list_object_end == nullptr)
        return 0;
    return store->meth->list_object_end(store, handle);
}

// Returns 0 when the store or entry is missing, the same value a method may use for a listing that
// still has items.
int list_endp(KSTORE *store, void *handle)
{
    if (store == nullptr || store->meth->list_object_endp == nullptr)
        return 0;
    return store->meth->list_object_endp(store, handle);
}

} // namespace

extern "C" {

X509 *KSTORE_get_certificate(KSTORE *store, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[])
{
    // The object from the method is consumed here; the caller owns the returned certificate and
    // frees it with X509_free.
    return take_certificate(
        get_object(store, KSTORE_OBJECT_TYPE_X509_CERTIFICATE, attributes, parameters));
}

int KSTORE_store_certificate(KSTORE *store, X509 *certificate, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[])
{
    // A table without store_object makes this fail before any allocation or reference change.
    if (store == nullptr || certificate == nullptr || store->meth->store_object == nullptr)
        return 0;
    KSTORE_OBJECT *object = KSTORE_OBJECT_new();
    if (object == nullptr)
        return 0;
    // The extra reference belongs to the temporary object, so freeing that object afterwards drops
    // only this reference and leaves the caller's certificate intact.
    if (!X509_up_ref(certificate)) {
        KSTORE_OBJECT_free(object);
        return 0;
    }
    object->type = KSTORE_OBJECT_TYPE_X509_CERTIFICATE;
    object->data.certificate = certificate;
    int rc = store->meth->store_object(store, KSTORE_OBJECT_TYPE_X509_CERTIFICATE, object,
                                       attributes, parameters);
    // Freed whatever the method returned; a method that wants to keep the certificate has to take
    // its own reference during the call.
    KSTORE_OBJECT_free(object);
    return rc;
}

int KSTORE_modify_certificate(KSTORE *store, const KSTORE_ITEM search_attributes[],
                              const KSTORE_ITEM add_attributes[],
                              const KSTORE_ITEM modify_attributes[],
                              const KSTORE_ITEM delete_attributes[], const KSTORE_ITEM parameters[])
{
    // The four attribute arrays go to the method in order: search, add, modify, delete, then
    // parameters.
    return modify_object(store, KSTORE_OBJECT_TYPE_X509_CERTIFICATE, search_attributes,
                         add_attributes, modify_attributes, delete_attributes, parameters);
}

int KSTORE_delete_certificate(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[])
{
    return delete_object(store, KSTORE_OBJECT_TYPE_X509_CERTIFICATE, attributes, parameters);
}

void *KSTORE_list_certificate_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                    const KSTORE_ITEM parameters[])
{
    return list_start(store, KSTORE_OBJECT_TYPE_X509_CERTIFICATE, attributes, parameters);
}

X509 *KSTORE_list_certificate_next(KSTORE *store, void *handle)
{
    // Each returned certificate is owned by the caller; null covers both the end of the listing
    // and an entry of another type, and KSTORE_list_certificate_endp is the call that tells them
    // apart.
    return take_certificate(list_next(store, handle));
}

int KSTORE_list_certificate_end(KSTORE *store, void *handle)
{
    // The handle must not be used after this call; whether it is released is left to the method.
    return list_end(store, handle);
}

int KSTORE_list_certificate_endp(KSTORE *store, void *handle)
{
    return list_endp(store, handle);
}

EVP_PKEY *KSTORE_generate_key(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[])
{
    // Generation always asks for a private key object, and the result is checked for that type
    // before the key is taken out.
    if (store == nullptr || store->meth->generate_object == nullptr)
        return nullptr;
    return take_key(
        store->meth->generate_object(store, KSTORE_OBJECT_TYPE_PRIVATE_KEY, attributes, parameters),
        KSTORE_OBJECT_TYPE_PRIVATE_KEY);
}

EVP_PKEY *KSTORE_get_private_key(KSTORE *store, const KSTORE_ITEM attributes[],
                                 const KSTORE_ITEM parameters[])
{
    // A found object of any type other than private key is freed and reported as null.
    return take_key(get_object(store, KSTORE_OBJECT_TYPE_PRIVATE_KEY, attributes, parameters),
                    KSTORE_OBJECT_TYPE_PRIVATE_KEY);
}

int KSTORE_modify_private_key(KSTORE *store, const KSTORE_ITEM search_attributes[],
                              const KSTORE_ITEM add_attributes[],
                              const KSTORE_ITEM modify_attributes[],
                              const KSTORE_ITEM delete_attributes[], const KSTORE_ITEM parameters[])
{
    // Same pass-through as the certificate variant, with the private key type fixed.
    return modify_object(store, KSTORE_OBJECT_TYPE_PRIVATE_KEY, search_attributes, add_attributes,
                         modify_attributes, delete_attributes, parameters);
}

int KSTORE_delete_private_key(KSTORE *store, const KSTORE_ITEM attributes[],
                              const KSTORE_ITEM parameters[])
{
    // Returns 0 for a null store or a table without delete_object.
    return delete_object(store, KSTORE_OBJECT_TYPE_PRIVATE_KEY, attributes, parameters);
}

void *KSTORE_list_private_key_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                    const KSTORE_ITEM parameters[])
{
    // The handle from this call feeds the matching next, end and endp calls.
    return list_start(store, KSTORE_OBJECT_TYPE_PRIVATE_KEY, attributes, parameters);
}

EVP_PKEY *KSTORE_list_private_key_next(KSTORE *store, void *handle)
{
    // The caller owns each key returned and frees it with EVP_PKEY_free.
    return take_key(list_next(store, handle), KSTORE_OBJECT_TYPE_PRIVATE_KEY);
}

int KSTORE_list_private_key_end(KSTORE *store, void *handle)
{
    // Shares list_end with the other object types; the handle itself fixes which listing is
    // closed.
    return list_end(store, handle);
}

int KSTORE_list_private_key_endp(KSTORE *store, void *handle)
{
    // Uses the same list_endp path as certificates and public keys.
    return list_endp(store, handle);
}

EVP_PKEY *KSTORE_get_public_key(KSTORE *store, const KSTORE_ITEM attributes[],
                                const KSTORE_ITEM parameters[])
{
    // Only a public key object yields a key; anything else the method returns is freed and gives
    // null.
    return take_key(get_object(store, KSTORE_OBJECT_TYPE_PUBLIC_KEY, attributes, parameters),
                    KSTORE_OBJECT_TYPE_PUBLIC_KEY);
}

int KSTORE_modify_public_key(KSTORE *store, const KSTORE_ITEM search_attributes[],
                             const KSTORE_ITEM add_attributes[],
                             const KSTORE_ITEM modify_attributes[],
                             const KSTORE_ITEM delete_attributes[], const KSTORE_ITEM parameters[])
{
    // Same argument order as the other modify calls, with the public key type fixed.
    return modify_object(store, KSTORE_OBJECT_TYPE_PUBLIC_KEY, search_attributes, add_attributes,
                         modify_attributes, delete_attributes, parameters);
}

int KSTORE_delete_public_key(KSTORE *store, const KSTORE_ITEM attributes[],
                             const KSTORE_ITEM parameters[])
{
    // Deletion result comes straight from the method, or 0 when the entry is absent.
    return delete_object(store, KSTORE_OBJECT_TYPE_PUBLIC_KEY, attributes, parameters);
}

void *KSTORE_list_public_key_start(KSTORE *store, const KSTORE_ITEM attributes[],
                                   const KSTORE_ITEM parameters[])
{
    // Starts a public key listing; null means either no store, no list entry, or a method that
    // refused.
    return list_start(store, KSTORE_OBJECT_TYPE_PUBLIC_KEY, attributes, parameters);
}

EVP_PKEY *KSTORE_list_public_key_next(KSTORE *store, void *handle)
{
    // Mismatched or missing objects come back as null, like the end of the listing.
    return take_key(list_next(store, handle), KSTORE_OBJECT_TYPE_PUBLIC_KEY);
}

int KSTORE_list_public_key_end(KSTORE *store, void *handle)
{
    // Closing the listing goes through the shared helper, the same as for the other types.
    return list_end(store, handle);
}

int KSTORE_list_public_key_endp(KSTORE *store, void *handle)
{
    // Returns whatever the method's endp reports for this handle, or 0 when it is absent.
    return list_endp(store, handle);
}

} // extern "C"
