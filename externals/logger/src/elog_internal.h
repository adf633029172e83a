// Internal structures and operations of the engine log library.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "logger.h"
#include "platform/filesys.h"

// Lock of one log directory: an exclusive flock on the lock file "engine.log.lock" inside the
// directory. Every handle and process that writes the directory shares it, whatever spelling
// of the directory it was given; a lock held by a process that died is released by the kernel.
struct ELOG_MUTEX {
  platform::FileLock handle;
  char *name = nullptr;  // path of the lock file, owned
};

struct ELOG_CTX {
  char *name;         // copy of the name given to ELOG_initialize, owned
  char *dir;          // absolute log directory, owned; NULL until file output has been set up
  char *file;         // dir + "/" + "engine.log", owned
  int32_t level;      // ELOG_LEVEL_*
  int32_t logout;     // ELOG_LOGOUT_* bits
  ELOG_MUTEX *mutex;  // the directory's lock, owned; NULL while there is no file output
  // The file's entry in the process's log queue (log_queue.h), -1 while there is no file output.
  int sink;
  // Records are queued for the writer thread (ELOG_batch) rather than written before the write
  // function returns.
  int queued;
};

namespace scrivet {

// Record buffers: at most kRecordMax characters including the final "\n", plus the NUL.
constexpr size_t kRecordSize = 1024;
constexpr size_t kRecordMax = kRecordSize - 1;
// Longest source path and log directory accepted.
constexpr size_t kMaxPath = 260;

// --- records (log_format.cpp) ---

// Writes the local time as "YYYY-MM-DD hh:mm:ss.mmm" into `out` (at least 24 bytes); its length.
size_t make_time_stamp(char *out, size_t size);
// The part of `src_file` after its last "/" (the whole text without one).
const char *source_base_name(const char *src_file);
// Build a line record / hex record into `out` (kRecordSize bytes). 0, or ELOG_ERR_FORMAT. A line
// record whose message fitted sets *length (when given) to its length; 0 otherwise (a cut record).
int format_line(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                const char *fmt, va_list args, size_t *length = nullptr);
int format_hex_record(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                      const unsigned char *data, uint32_t len, const char *title_fmt, va_list args);

// --- directory, lock and file (log_file.cpp) ---

// Absolute form of a log directory: a text starting with "/" as it stands, anything else joined
// to the current directory with "/". NULL for a text shorter than 2 characters or when the
// current directory cannot be read. The result is malloc'ed.
char *make_absolute_dir(const char *dir);
// Creates `path` empty (owner-only, never through a link) when nothing stands at it; an existing
// regular file is kept, never truncated (another process may have made it and written to it a
// moment ago). 0, or -1 (also when something else than a regular file stands there).
int create_empty_file(const char *path);
// Creates the missing components of `dir`; 0 when it is a directory afterwards, else -1.
int make_dir_path(const char *dir);
// prepare_log_dir's answer for a directory where nothing can be written.
constexpr int kUnwritableLogDir = 1;
// Makes `dir` usable: directory, "engine.log" and lock. On success `*file` and `*mutex` are
// owned by the caller; on failure both stay NULL. 0, -1, or kUnwritableLogDir when the directory
// exists but nothing can be written in it (a read-only file system): then `*file` is set (owned
// by the caller), `*mutex` stays NULL, and the handle keeps no file.
int prepare_log_dir(const char *dir, char **file, ELOG_MUTEX **mutex);
// Opens (creating when needed) the lock file of `dir`. NULL on failure, also when the lock
// path is a symbolic link or anything but a regular file.
ELOG_MUTEX *open_log_mutex(const char *dir);
// Closes and releases a lock record; NULL is ignored.
void close_log_mutex(ELOG_MUTEX *mutex);
// The queue entry of a directory's "engine.log" (`file`, in `dir`): the size test and rotation
// before each record, the directory's lock file around each write. The id, or -1.
int open_engine_sink(const char *dir, const char *file);
// Records of the entry that could not be written so far.
unsigned sink_failures(int sink);

}  // namespace scrivet
