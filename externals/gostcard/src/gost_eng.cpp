/*
 * gostcard: binding of an engine instance, its context, the algorithm selectors, the registry of
 * live instances and PKCS#11 return-value names.
 */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <utility>

#include "gost_err.h"
#include "gost_keys.h"
#include "gost_lcl.h"
#include "gost_md.h"
#include "gost_p11.h"
#include "platform/ckr_names.h"

#define GOST_EXPORT extern "C" __attribute__((visibility("default")))

/* ------------------------------------------------------------------------------------------ */
/* Names of PKCS#11 return values                                                              */

const char *ckr_name(CK_RV rv)
{
    return platform::ckr_name_of(rv);
}

/* ------------------------------------------------------------------------------------------ */
/* Logging                                                                                     */

void gost_log_hex(const gost_engine_ctx *ctx, const char *src, const char *func, int line,
                  const void *data, size_t len, const char *title_fmt, ...)
{
    if (ctx == NULL || data == NULL || len == 0)
        return;
    char title[256];
    va_list args;
    va_start(args, title_fmt);
    vsnprintf(title, sizeof(title), title_fmt, args);
    va_end(args);
    /* A record shows at most a few hundred bytes; the log library gets a 32-bit length. */
    const uint32_t shown = len > 1024 ? 1024u : (uint32_t)len;
    ELOG_hex_write(ctx->log, src, func, line, ELOG_TYPE_INFO, (const unsigned char *)data, shown,
                   "%s", title);
}

void gost_print(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fflush(stdout);
}

/* ------------------------------------------------------------------------------------------ */
/* Registry of live instances                                                                  */

namespace {

gost_engine_ctx *gost_instances[GOST_MAX_INSTANCES];

/* Takes the `preferred` place when it is free, else the first free one. */
int registry_add(gost_engine_ctx *ctx, int preferred)
{
    if (preferred >= 0 && preferred < GOST_MAX_INSTANCES && gost_instances[preferred] == NULL) {
        gost_instances[preferred] = ctx;
        ctx->instance = preferred;
        return 1;
    }
    for (int i = 0; i < GOST_MAX_INSTANCES; ++i) {
        if (gost_instances[i] == NULL) {
            gost_instances[i] = ctx;
            ctx->instance = i;
            return 1;
        }
    }
    return 0;
}

void registry_remove(gost_engine_ctx *ctx)
{
    if (ctx->instance >= 0 && ctx->instance < GOST_MAX_INSTANCES &&
        gost_instances[ctx->instance] == ctx)
        gost_instances[ctx->instance] = NULL;
    ctx->instance = -1;
}

} // namespace

gost_engine_ctx *gost_get_ctx(const ENGINE *e)
{
    if (e == NULL)
        return NULL;
    for (gost_engine_ctx *ctx : gost_instances) {
        if (ctx != NULL && ctx->engine == e)
            return ctx;
    }
    return NULL;
}

gost_engine_ctx *gost_ctx_or_print(const ENGINE *e)
{
    if (e == NULL) {
        gost_print("Bad input\n");
        return NULL;
    }
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL)
        gost_print("ENGINE_get_ex_data failed\n");
    return ctx;
}

gost_engine_ctx *gost_ctx_by_instance(int instance)
{
    if (instance < 0 || instance >= GOST_MAX_INSTANCES)
        return NULL;
    return gost_instances[instance];
}

ENGINE *gost_engine_by_cipher(const EVP_CIPHER *cipher)
{
    if (cipher == NULL)
        return NULL;
    for (gost_engine_ctx *ctx : gost_instances) {
        if (ctx != NULL && (ctx->cipher_cfb == cipher || ctx->cipher_cnt == cipher))
            return ctx->engine;
    }
    return NULL;
}

ENGINE *gost_engine_by_ameth(const EVP_PKEY_ASN1_METHOD *ameth)
{
    if (ameth == NULL)
        return NULL;
    for (gost_engine_ctx *ctx : gost_instances) {
        if (ctx != NULL && (ctx->ameth_gost01 == ameth || ctx->ameth_mac == ameth))
            return ctx->engine;
    }
    return NULL;
}

gost_engine_ctx *gost_ctx_by_md_ctx(EVP_MD_CTX *mctx)
{
    if (mctx == NULL)
        return NULL;
    auto update = EVP_MD_CTX_update_fn(mctx);
    if (update == NULL)
        return NULL;
    for (gost_engine_ctx *ctx : gost_instances) {
        if (ctx == NULL)
            continue;
        if ((ctx->md_gost94 != NULL && EVP_MD_meth_get_update(ctx->md_gost94) == update) ||
            (ctx->md_imit != NULL && EVP_MD_meth_get_update(ctx->md_imit) == update))
            return ctx;
    }
    return NULL;
}

/* ------------------------------------------------------------------------------------------ */
/* Algorithm selectors                                                                         */

namespace {

const int gost_digest_nids[] = {NID_id_GostR3411_94, NID_id_Gost28147_89_MAC};
const int gost_cipher_nids[] = {NID_id_Gost28147_89, NID_gost89_cnt};
const int gost_pkey_meth_nids[] = {NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC};
const int gost_pkey_asn1_nids[] = {NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC};

template <typename M>
int select_method(M **out, const int **nids, int nid, const int *list, int count, M *first,
                  M *second)
{
    if (out == NULL) {
        if (nids != NULL)
            *nids = list;
        return count;
    }
    M *m = NULL;
    if (nid == list[0])
        m = first;
    else if (nid == list[1])
        m = second;
    *out = m;
    return m != NULL ? 1 : 0;
}

int select_digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid)
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    return select_method<const EVP_MD>(digest, nids, nid, gost_digest_nids, 2,
                                       ctx ? ctx->md_gost94 : NULL, ctx ? ctx->md_imit : NULL);
}

int select_ciphers(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid)
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    return select_method<const EVP_CIPHER>(cipher, nids, nid, gost_cipher_nids, 2,
                                           ctx ? ctx->cipher_cfb : NULL,
                                           ctx ? ctx->cipher_cnt : NULL);
}

int select_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    return select_method<EVP_PKEY_METHOD>(pmeth, nids, nid, gost_pkey_meth_nids, 2,
                                          ctx ? ctx->pmeth_gost01 : NULL,
                                          ctx ? ctx->pmeth_mac : NULL);
}

int select_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid)
{
    gost_engine_ctx *ctx = gost_get_ctx(e);
    return select_method<EVP_PKEY_ASN1_METHOD>(ameth, nids, nid, gost_pkey_asn1_nids, 2,
                                               ctx ? ctx->ameth_gost01 : NULL,
                                               ctx ? ctx->ameth_mac : NULL);
}

/* ------------------------------------------------------------------------------------------ */
/* Context                                                                                     */

const unsigned char cipher_params_der[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
const unsigned char cnt_cipher_params_der[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                               0x02, 0x02, 0x1F, 0x65};
const unsigned char key_pair_params_der[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};

int set_param(unsigned char **field, CK_ULONG *len, const unsigned char *der, size_t der_len)
{
    *field = (unsigned char *)OPENSSL_malloc(der_len);
    if (*field == NULL)
        return 0;
    memcpy(*field, der, der_len);
    *len = der_len;
    return 1;
}

int set_default_oids(gost_engine_ctx *ctx)
{
    ctx->hash_params = NULL;
    ctx->hash_params_len = 0;
    return set_param(&ctx->cipher_params, &ctx->cipher_params_len, cipher_params_der,
                     sizeof(cipher_params_der)) &&
           set_param(&ctx->cnt_cipher_params, &ctx->cnt_cipher_params_len, cnt_cipher_params_der,
                     sizeof(cnt_cipher_params_der)) &&
           set_param(&ctx->key_pair_params, &ctx->key_pair_params_len, key_pair_params_der,
                     sizeof(key_pair_params_der));
}

/*
 * Digests and ciphers outlive the instances that use them. OpenSSL's name table keeps the digest
 * and cipher it was last given for a NID, whichever module of this code gave it (gostcard.so and
 * the CSP engine are built from it), and a digest context keeps the digest it was asked for even
 * when another instance's digest serves it. So nothing of the sort is released while the process
 * lives: the module stays loaded from its first binding on, each registry place keeps the method
 * objects that its instances use, and the names are registered once, with method objects of
 * their own that no instance serves through (an engine's own digest and cipher take their place
 * in every context, as OpenSSL puts the default engine's, or the given one's, there).
 */
struct place_methods {
    EVP_MD *md_gost94;
    EVP_MD *md_imit;
    EVP_CIPHER *cipher_cfb;
    EVP_CIPHER *cipher_cnt;
};

/* The method objects of each registry place, made by the first instance bound there. */
place_methods gost_place_methods[GOST_MAX_INSTANCES];
/* The method objects under OpenSSL's names, and whether the names are registered. */
place_methods gost_named_methods;
int gost_names_registered = 0;

/* Keeps this module loaded until the process ends. 1 when it is, else 0. What stays after the
 * core library is unloaded: this module (OpenSSL keeps its digests, ciphers and names registered
 * for every later context) and the log library it links, which keeps itself loaded as well once it
 * has installed its signal handlers. */
int pin_module(void)
{
    static int pinned = 0;
    if (pinned)
        return 1;
    Dl_info info;
    if (dladdr((void *)&pin_module, &info) == 0 || info.dli_fname == NULL)
        return 0;
    /* A reference of our own that is never given back, on a module that no dlclose unloads. */
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == NULL)
        return 0;
    pinned = 1;
    return 1;
}

/* Makes the missing digests of a set; `instance` is the registry index they serve
 * (GOST_NO_INSTANCE for the named ones). 1 when the set has both. */
int make_digests(place_methods *m, int instance)
{
    if (m->md_gost94 == NULL)
        m->md_gost94 = gost_md_gost94_new(instance);
    if (m->md_imit == NULL)
        m->md_imit = gost_md_imit_new(instance);
    return m->md_gost94 != NULL && m->md_imit != NULL;
}

/* Makes the missing ciphers of a set. 1 when the set has both. */
int make_ciphers(place_methods *m)
{
    if (m->cipher_cfb == NULL)
        m->cipher_cfb = gost_cipher_cfb_new();
    if (m->cipher_cnt == NULL)
        m->cipher_cnt = gost_cipher_cnt_new();
    return m->cipher_cfb != NULL && m->cipher_cnt != NULL;
}

/* Gives the instance the digests, or the ciphers, of its registry place. 1 done, 0 failed. */
int take_place_digests(gost_engine_ctx *ctx)
{
    place_methods *m = &gost_place_methods[ctx->instance];
    if (!make_digests(m, ctx->instance))
        return 0;
    ctx->md_gost94 = m->md_gost94;
    ctx->md_imit = m->md_imit;
    return 1;
}

int take_place_ciphers(gost_engine_ctx *ctx)
{
    place_methods *m = &gost_place_methods[ctx->instance];
    if (!make_ciphers(m))
        return 0;
    ctx->cipher_cfb = m->cipher_cfb;
    ctx->cipher_cnt = m->cipher_cnt;
    return 1;
}

/* Registers the GOST digests and ciphers under their OpenSSL names, once; a failure is tried
 * again by the next binding. */
void register_names_once(void)
{
    if (gost_names_registered || !make_digests(&gost_named_methods, GOST_NO_INSTANCE) ||
        !make_ciphers(&gost_named_methods))
        return;
    EVP_add_cipher(gost_named_methods.cipher_cfb);
    EVP_add_cipher(gost_named_methods.cipher_cnt);
    EVP_add_digest(gost_named_methods.md_gost94);
    EVP_add_digest(gost_named_methods.md_imit);
    gost_names_registered = 1;
}

/* Releases what the context owns (not the log handle) and the context itself. The digests and
 * ciphers stay with the registry place. */
void free_ctx(gost_engine_ctx *ctx)
{
    registry_remove(ctx);
    /* The sessions the instance kept between operations end with it. */
    gost_drop_kept_sessions(ctx, true);
    gost_forget_objects(ctx, 1);
    gost_digest_forget_spare(ctx);
    /* Key methods and key encodings were released by OpenSSL with the engine. */
    ctx->func_list = NULL;
    OPENSSL_free(ctx->hash_params);
    OPENSSL_free(ctx->cipher_params);
    OPENSSL_free(ctx->cnt_cipher_params);
    OPENSSL_free(ctx->key_pair_params);
    if (ctx->pin != NULL)
        OPENSSL_clear_free(ctx->pin, strlen(ctx->pin));
    OPENSSL_clear_free(ctx, sizeof(*ctx));
}

int gost_engine_destroy(ENGINE *e)
{
    if (e == NULL)
        return 0;
    gost_engine_ctx *ctx = gost_get_ctx(e);
    if (ctx == NULL) {
        gost_print("%s:ENGINE_get_ex_data failed\n", "gost_engine_destroy");
        return 0;
    }
    ELOG_CTX *log = ctx->log;
    free_ctx(ctx);
    ENGINE_set_ex_data(e, 0, NULL);
    /* No record is written after destroy. */
    ELOG_finilize(log);
    return 1;
}

/* Binds one engine instance under the identifier the loader was asked for; `place` is the
 * registry place the instance should take (that of the loader's bind entry). */
int bind_gost(ENGINE *e, const char *id, int place)
{
    if (e == NULL) {
        gost_print("Bad input\n");
        return 0;
    }
    ELOG_CTX *log = ELOG_initialize(id, ELOG_LEVEL_NONE, ELOG_LOGOUT_SCREEN, NULL);
    if (log == NULL) {
        gost_print("%s: ERROR: ELOG_initialize failed\n", GOST_ENGINE_DEFAULT_ID);
        return 0;
    }
#define BIND_ERROR(...)                                                                            \
    ELOG_write(log, GOST_SRC, "bind_gost", __LINE__, ELOG_TYPE_ERROR, __VA_ARGS__)
    if (!ENGINE_set_id(e, id)) {
        BIND_ERROR("ENGINE_set_id failed");
        ELOG_finilize(log);
        return 0;
    }
    if (!ENGINE_set_name(e, GOST_ENGINE_NAME)) {
        BIND_ERROR("ENGINE_set_name failed");
        ELOG_finilize(log);
        return 0;
    }
    gost_engine_ctx *ctx = (gost_engine_ctx *)OPENSSL_zalloc(sizeof(gost_engine_ctx));
    if (ctx == NULL) {
        BIND_ERROR("OPENSSL_malloc failed");
        ELOG_finilize(log);
        return 0;
    }
    ctx->log = log;
    ctx->engine = e;
    ctx->instance = -1;
    ctx->login_session = CK_INVALID_HANDLE;

    const char *failure = NULL;
    if (!pin_module())
        failure = "the engine module cannot be kept loaded";
    else if (!set_default_oids(ctx))
        failure = "set_default_oids failed";
    else if (!ENGINE_set_ex_data(e, 0, ctx))
        failure = "ENGINE_set_ex_data failed";
    else if (!registry_add(ctx, place))
        failure = "too many engine instances";
    else if (!take_place_digests(ctx))
        failure = "EVP_MD_meth_new failed";
    else if (!take_place_ciphers(ctx))
        failure = "EVP_CIPHER_meth_new failed";
    else if (!ENGINE_set_digests(e, select_digests))
        failure = "ENGINE_set_digests failed";
    else if (!ENGINE_set_ciphers(e, select_ciphers))
        failure = "ENGINE_set_ciphers failed";
    else if (!ENGINE_set_pkey_meths(e, select_pkey_meths))
        failure = "ENGINE_set_pkey_meths failed";
    else if (!ENGINE_set_pkey_asn1_meths(e, select_pkey_asn1_meths))
        failure = "ENGINE_set_pkey_asn1_meths failed";
    else if (!ENGINE_set_cmd_defns(e, gost_cmds))
        failure = "ENGINE_set_cmd_defns failed";
    else if (!ENGINE_set_ctrl_function(e, gost_control_func))
        failure = "ENGINE_set_ctrl_func failed";
    if (failure != NULL) {
        BIND_ERROR("%s", failure);
        free_ctx(ctx);
        ENGINE_set_ex_data(e, 0, NULL);
        ELOG_finilize(log);
        return 0;
    }
#undef BIND_ERROR
    ENGINE_set_destroy_function(e, gost_engine_destroy);
    ENGINE_set_init_function(e, gost_engine_init_stub);
    ENGINE_set_finish_function(e, gost_engine_init_stub);

    register_ameth_gost(NID_id_GostR3410_2001, &ctx->ameth_gost01, "GOST2001", "GOST R 34.10-2001");
    register_pmeth_gost(NID_id_GostR3410_2001, &ctx->pmeth_gost01, 0);
    register_ameth_gost(NID_id_Gost28147_89_MAC, &ctx->ameth_mac, "GOST-MAC", "GOST 28147-89 MAC");
    register_pmeth_gost(NID_id_Gost28147_89_MAC, &ctx->pmeth_mac, 0);

    ENGINE_register_ciphers(e);
    ENGINE_register_digests(e);
    ENGINE_register_pkey_meths(e);
    ENGINE_register_pkey_asn1_meths(e);

    register_names_once();

    load_gost_err_strings();
    if (gost_bind_hook != NULL)
        gost_bind_hook(e);
    return 1;
}

} // namespace

int gost_engine_init_stub(ENGINE *e)
{
    return 1;
}

/* ------------------------------------------------------------------------------------------ */
/* Entry points of OpenSSL's dynamic engine loader                                             */

GOST_EXPORT unsigned long v_check(unsigned long loader_version)
{
    if (loader_version >= OSSL_DYNAMIC_OLDEST)
        return OSSL_DYNAMIC_VERSION;
    return 0;
}

namespace {

int bind_engine_at(int place, ENGINE *e, const char *id, const dynamic_fns *fns)
{
    /* A loader with a libcrypto of its own hands over its memory functions. */
    if (fns != NULL && ENGINE_get_static_state() != fns->static_state) {
        CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn,
                                 fns->mem_fns.free_fn);
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, NULL);
    }
    return bind_gost(e, id, place) ? 1 : 0;
}

template <int N> int bind_engine_entry(ENGINE *e, const char *id, const dynamic_fns *fns)
{
    return bind_engine_at(N, e, id, fns);
}

template <std::size_t... I>
constexpr std::array<dynamic_bind_engine, sizeof...(I)> make_bind_entries(std::index_sequence<I...>)
{
    return {{&bind_engine_entry<(int)I>...}};
}

const std::array<dynamic_bind_engine, GOST_MAX_INSTANCES> bind_entries =
    make_bind_entries(std::make_index_sequence<GOST_MAX_INSTANCES>{});

} // namespace

/*
 * OpenSSL 3's dynamic loader refuses to bind an engine through a bind function that a live
 * engine was bound through, and it looks the function up by name at every "LOAD". So that the
 * core library can keep one instance per token slot from this one module, `bind_engine` is an
 * indirect function: each look-up answers the entry of the first free registry place, which no
 * live instance was bound through.
 */
extern "C" {
/* Not static: clang takes an ifunc resolver only under its C name, which a static function in
 * C++ does not have (the version script keeps it out of the exports all the same). */
dynamic_bind_engine resolve_bind_engine(void)
{
    for (int i = 0; i < GOST_MAX_INSTANCES; ++i) {
        if (gost_instances[i] == NULL)
            return bind_entries[i];
    }
    /* Every place taken: the loader refuses this entry, as the instance would be refused. */
    return bind_entries[0];
}
}

GOST_EXPORT int bind_engine(ENGINE *e, const char *id, const dynamic_fns *fns)
    __attribute__((ifunc("resolve_bind_engine")));
