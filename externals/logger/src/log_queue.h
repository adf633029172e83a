/*
 * One log writer per process, shared by the engine log and the core library's log.
 *
 * Finished records of every log file (each engine instance's "engine.log", the core library's
 * "zyb.log") are appended to one process-wide queue in the order they are made. A writer thread
 * takes what has waited a few milliseconds and writes each file's share with one lock and one
 * write. The size test and the rotation still come before each record. A
 * record is written whole or not at all: after a short write (a full disk) the partial bytes are
 * cut off again.
 *
 * When the process dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGTERM, a handler writes
 * what is queued (with async-signal-safe calls only), then puts back the handler that was there
 * before and raises the signal again. It takes over a batch being written where that batch stands,
 * so each record is written once, whoever is interrupted; a signal the host ignores stays ignored.
 * A record that a process killed outright left cut is ended with a line break before the next
 * record is appended. A child of fork starts with an empty queue and writes each
 * of its records as it is queued (a child that ends with _exit runs no destructor that could write
 * them later). A fork never waits for another process's lock, and the host's own fork handlers may
 * log. The queue is written when the process exits (the writer thread is joined first) and whenever
 * a caller flushes it. From its first log file on, the library stays loaded until the process ends
 * (a dlclose leaves it and its idle writer thread in place): a handler the host installs after ours
 * may chain to ours, which must never be unmapped code.
 */
#ifndef SCRIVET_LOG_QUEUE_H
#define SCRIVET_LOG_QUEUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SCRIVET_API __attribute__((visibility("default")))
#else
#define SCRIVET_API
#endif

/* A file's size rule: whether the file, `size` bytes long now, is rolled over before a record of
 * `len` bytes is appended, and the roll-over itself. The roll-over is skipped inside the crash
 * handler (it need not be async-signal-safe); the test must be. */
typedef struct scrivet_roll_rule {
  int (*need_roll)(long long size, size_t len);
  void (*roll)(const char *path);
} scrivet_roll_rule;

/* Opens the queue's entry for the log file `path` with the given rule; an empty path stands for
 * the standard error stream. Entries are shared by path and rule: a second open of one path with
 * the same rule counts a reference. Records that cannot be written to the file go to the standard error stream (the
 * core library's failure rule). The entry's id (>= 0), or -1 when the table is full. */
SCRIVET_API int scrivet_sink_open(const char *path, const scrivet_roll_rule *rule);
/* Writes what is queued and drops one reference of the entry. */
SCRIVET_API void scrivet_sink_close(int sink);
/* Appends one finished record (or several whole lines) for the entry; written by the writer
 * thread. 0, or -1 for a bad entry. */
SCRIVET_API int scrivet_queue(int sink, const char *text, size_t len);
/* Writes everything queued so far and returns when it is in the files. */
SCRIVET_API void scrivet_flush(void);

#ifdef __cplusplus
}
#endif

#endif
