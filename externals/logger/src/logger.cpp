// The ELOG_ interface: log handles, levels, output switching and the two write functions.
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "elog_internal.h"

namespace {

// Held records are written at the latest when they reach this size.
constexpr size_t kHeldMax = 64 * 1024;

// Handles that hold records, so that what they hold is written when the process ends.
ELOG_CTX *holding = nullptr;

// Forks of the process so far, counted in the child (records held before a fork are the parent's;
// counted here rather than asking for the process id at every write).
unsigned long forks = 0;
pthread_once_t fork_watch = PTHREAD_ONCE_INIT;
void count_fork() { ++forks; }
void watch_forks() { pthread_atfork(nullptr, nullptr, count_fork); }

void list_holding(ELOG_CTX *ctx) {
  held_records *h = ctx->held;
  if (h->prev != nullptr || h->next != nullptr || holding == ctx) return;
  h->next = holding;
  if (holding != nullptr) holding->held->prev = ctx;
  holding = ctx;
}

void unlist_holding(ELOG_CTX *ctx) {
  held_records *h = ctx->held;
  if (h == nullptr) return;
  if (h->prev != nullptr)
    h->prev->held->next = h->next;
  else if (holding == ctx)
    holding = h->next;
  if (h->next != nullptr) h->next->held->prev = h->prev;
  h->prev = h->next = nullptr;
}

// Writes the records a handle holds (in one go under the directory lock) and empties the hold.
// Records held in another process (before a fork) are dropped: that process writes them. 0 or
// ELOG_ERR_OUTPUT.
int write_held(ELOG_CTX *ctx) {
  held_records *h = ctx->held;
  if (h == nullptr || h->ends.empty()) return 0;
  int rc = 0;
  if (h->forks == forks && ctx->mutex != nullptr &&
      scrivet::write_records_to_log_file(ctx, h->text.data(), h->ends.data(), h->ends.size()) != 0)
    rc = ELOG_ERR_OUTPUT;
  h->text.clear();
  h->ends.clear();
  if (!h->on) unlist_holding(ctx);
  return rc;
}

// What the handles still hold reaches the file when the process ends.
__attribute__((destructor)) void write_held_at_exit() {
  for (ELOG_CTX *ctx = holding; ctx != nullptr;) {
    ELOG_CTX *next = ctx->held->next;
    write_held(ctx);
    ctx = next;
  }
}

bool valid_level(int level) {
  return level == ELOG_LEVEL_NONE || level == ELOG_LEVEL_ERROR || level == ELOG_LEVEL_INFO;
}

bool valid_type(int type) { return type == ELOG_TYPE_ERROR || type == ELOG_TYPE_INFO; }

void release_handle(ELOG_CTX *ctx) {
  if (ctx->held != nullptr) {
    ctx->held->on = false;
    write_held(ctx);
    unlist_holding(ctx);
    delete ctx->held;
    ctx->held = nullptr;
  }
  scrivet::close_log_file(ctx);
  scrivet::close_log_mutex(ctx->mutex);
  std::free(ctx->dir);
  std::free(ctx->file);
  std::free(ctx->name);
  std::free(ctx);
}

// Prints a record to standard output; negative when the print fails.
int print_record(const char *record) {
  if (std::printf("%s", record) < 0) return -1;
  return std::fflush(stdout) == 0 ? 0 : -1;
}

// Sends a built record to every output of the handle; both are tried even when one fails. A
// file record of a handle that holds its records waits with them; an error record writes them
// all at once, and so does a hold that grew large.
int emit_record(ELOG_CTX *ctx, const char *record, int type) {
  bool failed = false;
  if ((ctx->logout & ELOG_LOGOUT_SCREEN) && print_record(record) < 0) failed = true;
  if (ctx->logout & ELOG_LOGOUT_FILE) {
    held_records *h = ctx->held;
    if (h != nullptr && h->on) {
      h->text.append(record);
      h->ends.push_back(h->text.size());
      if ((type == ELOG_TYPE_ERROR || h->text.size() >= kHeldMax) && write_held(ctx) != 0) failed = true;
    } else if (scrivet::write_to_log_file(ctx, record) != 0) {
      failed = true;
    }
  }
  return failed ? ELOG_ERR_OUTPUT : 0;
}

}  // namespace

extern "C" {

ELOG_CTX *ELOG_initialize(const char *name, int level, int logout, const char *dir) {
  if (name == nullptr) return nullptr;
  if ((logout & ELOG_LOGOUT_FILE) && dir == nullptr) return nullptr;
  if (!valid_level(level)) return nullptr;

  ELOG_CTX *ctx = static_cast<ELOG_CTX *>(std::calloc(1, sizeof(ELOG_CTX)));
  if (ctx == nullptr) return nullptr;
  ctx->fd = -1;
  ctx->level = level;
  ctx->name = strdup(name);
  if (ctx->name == nullptr) {
    release_handle(ctx);
    return nullptr;
  }
  if (dir == nullptr) {
    ctx->logout = ELOG_LOGOUT_SCREEN;
    return ctx;
  }
  if (logout & ELOG_LOGOUT_FILE) {
    ctx->dir = scrivet::make_absolute_dir(dir);
    if (ctx->dir == nullptr || scrivet::prepare_log_dir(ctx->dir, &ctx->file, &ctx->mutex) != 0) {
      release_handle(ctx);
      return nullptr;
    }
  }
  ctx->logout = logout;
  return ctx;
}

int ELOG_finilize(ELOG_CTX *ctx) {
  if (ctx != nullptr) release_handle(ctx);
  return 0;
}

int ELOG_set_log_level(ELOG_CTX *ctx, int level) {
  if (ctx == nullptr) return -1;
  if (!valid_level(level)) {
    std::printf("%s:%s:%i:%s\n", __FILE__, "ELOG_set_log_level", __LINE__, "Unknown log level");
    std::fflush(stdout);
    return -2;
  }
  ctx->level = level;
  return 0;
}

void ELOG_set_info_level(ELOG_CTX *ctx) {
  if (ctx != nullptr) ctx->level = ELOG_LEVEL_INFO;
}

void ELOG_set_error_level(ELOG_CTX *ctx) {
  if (ctx != nullptr) ctx->level = ELOG_LEVEL_ERROR;
}

void ELOG_set_none_level(ELOG_CTX *ctx) {
  if (ctx != nullptr) ctx->level = ELOG_LEVEL_NONE;
}

int ELOG_batch(ELOG_CTX *ctx, int on) {
  if (ctx == nullptr) return -1;
  if (on) {
    if (ctx->held == nullptr) {
      ctx->held = new (std::nothrow) held_records();
      if (ctx->held == nullptr) return ELOG_ERR_OUTPUT;
    }
    if (!ctx->held->on) {
      ctx->held->on = true;
      pthread_once(&fork_watch, watch_forks);
      ctx->held->forks = forks;
      list_holding(ctx);
    }
    return 0;
  }
  if (ctx->held == nullptr) return 0;
  ctx->held->on = false;
  return write_held(ctx);
}

int ELOG_set_file_logout(ELOG_CTX *ctx, const char *dir) {
  if (ctx == nullptr) return -1;
  // Already writing to a file: the first directory stays in force.
  if (ctx->logout == ELOG_LOGOUT_FILE) return 0;
  if (dir == nullptr) return -1;

  char *abs_dir = scrivet::make_absolute_dir(dir);
  if (abs_dir == nullptr) return -2;
  char *file = nullptr;
  ELOG_MUTEX *mutex = nullptr;
  if (scrivet::prepare_log_dir(abs_dir, &file, &mutex) != 0) {
    std::free(abs_dir);
    return -2;
  }
  // Replace whatever an earlier file output left behind (a lock still held in the "both"
  // state, or the directory texts kept after a switch to the screen). Records held for the
  // earlier file go there first.
  write_held(ctx);
  scrivet::close_log_file(ctx);
  scrivet::close_log_mutex(ctx->mutex);
  std::free(ctx->dir);
  std::free(ctx->file);
  ctx->dir = abs_dir;
  ctx->file = file;
  ctx->mutex = mutex;
  ctx->logout = ELOG_LOGOUT_FILE;
  return 0;
}

int ELOG_set_screen_logout(ELOG_CTX *ctx) {
  if (ctx == nullptr) return -1;
  if (ctx->logout == ELOG_LOGOUT_SCREEN) return 0;
  write_held(ctx);
  scrivet::close_log_file(ctx);
  scrivet::close_log_mutex(ctx->mutex);
  ctx->mutex = nullptr;
  ctx->logout = ELOG_LOGOUT_SCREEN;
  return 0;
}

int ELOG_write(ELOG_CTX *ctx, const char *src_file, const char *func, int line, int type, const char *fmt, ...) {
  if (ctx == nullptr || src_file == nullptr || func == nullptr || fmt == nullptr || line < 0 || !valid_type(type)) {
    return ELOG_ERR_ARGS;
  }
  if ((ctx->level & type) == 0) return 0;

  char record[scrivet::kRecordSize];
  va_list args;
  va_start(args, fmt);
  int rc = scrivet::format_line(ctx, record, src_file, func, line, type, fmt, args);
  va_end(args);
  if (rc != 0) return ELOG_ERR_FORMAT;
  return emit_record(ctx, record, type);
}

int ELOG_hex_write(ELOG_CTX *ctx, const char *src_file, const char *func, int line, int type, const unsigned char *data,
                   uint32_t len, const char *title_fmt, ...) {
  if (ctx == nullptr || src_file == nullptr || func == nullptr || title_fmt == nullptr || line < 0 ||
      !valid_type(type) || data == nullptr || len == 0) {
    return ELOG_ERR_ARGS;
  }
  if ((ctx->level & type) == 0) return 0;

  char record[scrivet::kRecordSize];
  va_list args;
  va_start(args, title_fmt);
  int rc = scrivet::format_hex_record(ctx, record, src_file, func, line, type, data, len, title_fmt, args);
  va_end(args);
  if (rc != 0) return ELOG_ERR_FORMAT;
  return emit_record(ctx, record, type);
}

}  // extern "C"
