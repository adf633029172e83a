/*
 * scrivet: the engine log library.
 *
 * A caller makes a log handle with a name, a level and an output choice and writes two kinds of
 * record through it: a text line built from a printf-style format, and a hex dump of a byte
 * buffer framed by a title. Records go to standard output, to "engine.log" in a log directory
 * (with a local time stamp), or to both. Writers of one directory, in any number of processes,
 * are serialised by a lock file in that directory, "engine.log.lock"; "engine.log" is rotated
 * into "completed_log_1.txt" and "completed_log_2.txt" before it would reach 1 MiB. A handle
 * keeps "engine.log" open between records and, under the lock, opens it again when the name
 * has come to stand for another file (rotated by another writer, or deleted). The log files are
 * created readable and writable by their owner only. File records of every handle join one
 * queue of the process (log_queue.h), which a writer thread writes within a few milliseconds;
 * a handle may leave its records to that writer (ELOG_batch) instead of writing them before the
 * write function returns: the engine does so for the length of one call of the core library, so
 * that a record costs no system call of its caller.
 *
 * The library never adds anything to a record beyond the time stamp, the handle name, the
 * function name, the "ERROR:" marker and the source base name and line: what is logged is the
 * caller's choice, and callers must not pass keys or PINs.
 */
#ifndef SCRIVET_LOGGER_H
#define SCRIVET_LOGGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ELOG_API __attribute__((visibility("default")))
#define ELOG_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ELOG_API
#define ELOG_PRINTF_LIKE(fmt_index, first_arg)
#endif

/* Levels: a bit mask over the record types. Only these three values are accepted. */
#define ELOG_LEVEL_NONE 0  /* nothing is written */
#define ELOG_LEVEL_ERROR 1 /* error records only */
#define ELOG_LEVEL_INFO 3  /* error and information records */

/* Record types (argument `type` of the write functions); written when (level & type) != 0. */
#define ELOG_TYPE_ERROR 1
#define ELOG_TYPE_INFO 2

/* Output bits. */
#define ELOG_LOGOUT_SCREEN 1 /* standard output */
#define ELOG_LOGOUT_FILE 2   /* "engine.log" in the handle's directory */

/* Results of the write functions (0 is success, also for a record the level filters out). */
#define ELOG_ERR_ARGS (-1)   /* bad argument */
#define ELOG_ERR_FORMAT (-2) /* record could not be built (source path too long, no output bit) */
#define ELOG_ERR_OUTPUT (-3) /* standard output or the file output failed */

/* Opaque log handle, allocated and released by the library. */
typedef struct ELOG_CTX ELOG_CTX;

/* Makes a handle. `name` is copied into every record. `level`: 0, 1 or 3. `logout`: output bits.
 * Without `dir` the handle writes to the screen whatever `logout` asks (but ELOG_LOGOUT_FILE
 * with a NULL `dir` is refused). With `dir` and ELOG_LOGOUT_FILE the directory is made absolute
 * and prepared (created, "engine.log" created when absent, lock opened). NULL on any failure. */
ELOG_API ELOG_CTX *ELOG_initialize(const char *name, int level, int logout, const char *dir);

/* Releases the handle and its lock. NULL is accepted. Always 0. */
ELOG_API int ELOG_finilize(ELOG_CTX *ctx);

/* 0 set; -1 NULL handle; -2 level not 0, 1 or 3 (level unchanged, a line is printed). */
ELOG_API int ELOG_set_log_level(ELOG_CTX *ctx, int level);
/* Set level 3, 1 and 0; a NULL handle is ignored. */
ELOG_API void ELOG_set_info_level(ELOG_CTX *ctx);
ELOG_API void ELOG_set_error_level(ELOG_CTX *ctx);
ELOG_API void ELOG_set_none_level(ELOG_CTX *ctx);

/* Switches the output to exactly the file in `dir`. 0 done, or nothing to do because the output
 * already is exactly the file (the first directory stays in force); -1 NULL handle or NULL
 * directory; -2 the directory could not be prepared (the handle keeps its previous output). */
ELOG_API int ELOG_set_file_logout(ELOG_CTX *ctx, const char *dir);

/* Switches the output to exactly the screen and drops the directory lock. 0, or -1 for NULL. */
ELOG_API int ELOG_set_screen_logout(ELOG_CTX *ctx);

/* Leaves the handle's file records to the process's log writer (on != 0): the write functions
 * queue them and return; the writer thread writes them within a few milliseconds, in the order
 * they were made (across all handles), and a crash handler writes what is queued when the process
 * dies of a fault, an abort or SIGTERM. With on 0 the records are written before each write
 * function returns again, and what is queued is written now. Screen records are never queued.
 * Result 0; -1 for a NULL handle; ELOG_ERR_OUTPUT when a queued record of the handle's file could
 * not be written (the write functions cannot report it for a queued record). */
ELOG_API int ELOG_batch(ELOG_CTX *ctx, int on);

/* Writes one line record. `src_file`: source path (its base name and `line` end error records);
 * `func`: function name; `type`: ELOG_TYPE_ERROR or ELOG_TYPE_INFO. Result 0, ELOG_ERR_ARGS,
 * ELOG_ERR_FORMAT or ELOG_ERR_OUTPUT. */
ELOG_API int ELOG_write(ELOG_CTX *ctx, const char *src_file, const char *func, int line, int type, const char *fmt, ...)
    ELOG_PRINTF_LIKE(6, 7);

/* Writes a hex dump of `len` bytes of `data` between ">>>title" and "<<<title" lines; the title
 * is formatted from `title_fmt`. Results as ELOG_write; NULL `data` or `len` 0 give -1. */
ELOG_API int ELOG_hex_write(ELOG_CTX *ctx, const char *src_file, const char *func, int line, int type,
                            const unsigned char *data, uint32_t len, const char *title_fmt, ...) ELOG_PRINTF_LIKE(8, 9);

#ifdef __cplusplus
}
#endif

#endif /* SCRIVET_LOGGER_H */
