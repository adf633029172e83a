/*
 * gostcard: the engine's OpenSSL errors. Function and reason codes come from gost_err_list.h;
 * the engine raises them under an error library number of its own with GOSTerr, whose texts
 * load_gost_err_strings puts into OpenSSL's tables (gost_err.cpp).
 */
#ifndef GOSTCARD_GOST_ERR_H
#define GOSTCARD_GOST_ERR_H

/* Function codes. */
enum gost_err_function {
#define GOST_ERR_FUNCTION(code, name) GOST_F_##name = code,
#define GOST_ERR_REASON(code, name, text)
#include "gost_err_list.h"
#undef GOST_ERR_FUNCTION
#undef GOST_ERR_REASON
};

/* Reason codes. */
enum gost_err_reason {
#define GOST_ERR_FUNCTION(code, name)
#define GOST_ERR_REASON(code, name, text) GOST_R_##name = code,
#include "gost_err_list.h"
#undef GOST_ERR_FUNCTION
#undef GOST_ERR_REASON
};

/* Library name of the engine's OpenSSL error strings. */
#define GOST_ERR_LIB_NAME "gostcard engine"

/* Loads the engine's error strings under its error library number, once per process: the module
 * stays loaded once bound, so the strings stay valid. */
void load_gost_err_strings(void);
/* Raises an OpenSSL error under the engine's library number. OpenSSL 3 has no function codes:
 * the function's name goes into the error's function field. */
void put_gost_error(int func, int reason, const char *file, int line);
/* (GOST_SRC: gost_lcl.h.) */
#define GOSTerr(f, r) put_gost_error((f), (r), GOST_SRC, __LINE__)

#endif /* GOSTCARD_GOST_ERR_H */
