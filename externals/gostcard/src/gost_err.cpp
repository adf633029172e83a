/*
 * gostcard: the engine's OpenSSL error strings, made from gost_err_list.h, and the function that
 * raises the engine's errors.
 */
#include "gost_err.h"

#include <openssl/err.h>

namespace {

int gost_err_lib = 0;          /* library number, taken once per process */
int gost_err_strings_need = 1; /* strings still to be loaded (once per process) */

struct gost_func_name {
    int code;
    const char *name;
};

const gost_func_name gost_func_names[] = {
#define GOST_ERR_FUNCTION(code, name) {code, #name},
#define GOST_ERR_REASON(code, name, text)
#include "gost_err_list.h"
#undef GOST_ERR_FUNCTION
#undef GOST_ERR_REASON
};

/* ERR_load_strings adds the library number to these codes in place: the table is writable. */
ERR_STRING_DATA gost_reason_strings[] = {
#define GOST_ERR_FUNCTION(code, name)
#define GOST_ERR_REASON(code, name, text) {ERR_PACK(0, 0, code), text},
#include "gost_err_list.h"
#undef GOST_ERR_FUNCTION
#undef GOST_ERR_REASON
    {0, NULL},
};

ERR_STRING_DATA gost_lib_name[] = {
    {0, GOST_ERR_LIB_NAME},
    {0, NULL},
};

void gost_take_err_lib(void)
{
    if (gost_err_lib == 0)
        gost_err_lib = ERR_get_next_error_library();
}

const char *gost_func_name_of(int code)
{
    for (const gost_func_name &entry : gost_func_names) {
        if (entry.code == code)
            return entry.name;
    }
    return NULL;
}

} // namespace

void load_gost_err_strings(void)
{
    gost_take_err_lib();
    if (!gost_err_strings_need)
        return;
    gost_err_strings_need = 0;
    ERR_load_strings(gost_err_lib, gost_reason_strings);
    gost_lib_name[0].error = ERR_PACK(gost_err_lib, 0, 0);
    ERR_load_strings(gost_err_lib, gost_lib_name);
}

void put_gost_error(int func, int reason, const char *file, int line)
{
    gost_take_err_lib();
    ERR_new();
    ERR_set_debug(file, line, gost_func_name_of(func));
    ERR_set_error(gost_err_lib, reason, NULL);
}
