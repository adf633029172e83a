/*
 * p11count.so: a PKCS#11 module that counts the calls made to it and passes each one on to the
 * software token (softgost.so, found beside it). A configuration that names p11count.so where it
 * would name the token lets a benchmark count the token calls the core library and the engine
 * make. The counts are process-wide; a program reads them through the functions below, found with
 * dlopen(path, RTLD_NOW | RTLD_NOLOAD) and dlsym once the core library has loaded the module.
 */
#ifndef BENCH_P11COUNT_H
#define BENCH_P11COUNT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of PKCS#11 functions counted (the members of CK_FUNCTION_LIST, in its order). */
typedef size_t (*p11count_functions_fn)(void);
/* Name of function `i` ("C_Initialize" ...), or NULL past the end. */
typedef const char *(*p11count_name_fn)(size_t i);
/* Copies the counts so far of the first `n` functions into `counts`. */
typedef void (*p11count_read_fn)(unsigned long *counts, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* BENCH_P11COUNT_H */
