// Internal structures and operations of the engine log library.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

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
  // "engine.log" as this handle keeps it open between records (-1: not open), and the identity
  // (device and inode) it had when opened. Under the lock a writer compares it with what the path
  // names now, so that a rotation or deletion by another process or handle is noticed.
  int fd;
  dev_t file_dev;
  ino_t file_ino;
  // Records gathered for the file while the handle holds them (ELOG_batch): their text in order,
  // and where each one ends. Owned; NULL while nothing was ever held.
  struct held_records *held;
};

// File records of a handle held back until they are written together.
struct held_records {
  bool on = false;           // records are being held
  unsigned long forks = 0;   // forks of the process when they were held (a child never writes them)
  std::string text;          // the records, one after another
  std::vector<size_t> ends;  // end offset of each record in `text`
  ELOG_CTX *prev = nullptr;  // list of the handles that hold records (written at exit)
  ELOG_CTX *next = nullptr;
};

namespace scrivet {

// Record buffers: at most kRecordMax characters including the final "\n", plus the NUL.
constexpr size_t kRecordSize = 1024;
constexpr size_t kRecordMax = kRecordSize - 1;
// Longest source path and log directory accepted.
constexpr size_t kMaxPath = 260;

// --- records (log_format.cpp) ---

// Writes the local time as "YYYY-MM-DD hh:mm:ss.mmm" into `out` (at least 24 bytes).
void make_time_stamp(char *out, size_t size);
// The part of `src_file` after its last "/" (the whole text without one).
const char *source_base_name(const char *src_file);
// Build a line record / hex record into `out` (kRecordSize bytes). 0, or ELOG_ERR_FORMAT.
int format_line(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                const char *fmt, va_list args);
int format_hex_record(const ELOG_CTX *ctx, char *out, const char *src_file, const char *func, int line, int type,
                      const unsigned char *data, uint32_t len, const char *title_fmt, va_list args);

// --- directory, lock and file (log_file.cpp) ---

// Absolute form of a log directory: a text starting with "/" as it stands, anything else joined
// to the current directory with "/". NULL for a text shorter than 2 characters or when the
// current directory cannot be read. The result is malloc'ed.
char *make_absolute_dir(const char *dir);
// Creates the missing components of `dir`; 0 when it is a directory afterwards, else -1.
int make_dir_path(const char *dir);
// Makes `dir` usable: directory, "engine.log" and lock. On success `*file` and `*mutex` are
// owned by the caller; on failure both stay NULL. 0 or -1.
int prepare_log_dir(const char *dir, char **file, ELOG_MUTEX **mutex);
// Opens (creating when needed) the lock file of `dir`. NULL on failure, also when the lock
// path is a symbolic link or anything but a regular file.
ELOG_MUTEX *open_log_mutex(const char *dir);
// Closes and releases a lock record; NULL is ignored.
void close_log_mutex(ELOG_MUTEX *mutex);
// Appends one record to the handle's file under the directory lock, rotating first when the
// file would reach 1 MiB: one lock, one status call on the path and one write per record. The
// file stays open between records and is opened again only when the path names another file
// (rotated or deleted meanwhile) or after a failed write. 0 or -1.
int write_to_log_file(ELOG_CTX *ctx, const char *record);
// Appends `count` records (their text in `text`, record i ending at ends[i]) under one lock, one
// status call and as few writes as the rotations allow: the size test before each record is the
// one a write of that record alone would make. 0, or -1 when a record could not be written (the
// others are written all the same).
int write_records_to_log_file(ELOG_CTX *ctx, const char *text, const size_t *ends, size_t count);
// Closes the file a handle keeps open, if any.
void close_log_file(ELOG_CTX *ctx);

}  // namespace scrivet
