// The ELOG_ interface: log handles, levels, output switching and the two write functions.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elog_internal.h"
#include "log_queue.h"

namespace {

bool valid_level(int level) {
  return level == ELOG_LEVEL_NONE || level == ELOG_LEVEL_ERROR || level == ELOG_LEVEL_INFO;
}

bool valid_type(int type) { return type == ELOG_TYPE_ERROR || type == ELOG_TYPE_INFO; }

// Ends the handle's file output: what is queued is written, the queue entry and the lock closed.
void close_file_output(ELOG_CTX *ctx) {
  if (ctx->sink >= 0) scrivet_sink_close(ctx->sink);
  ctx->sink = -1;
  scrivet::close_log_mutex(ctx->mutex);
  ctx->mutex = nullptr;
}

void release_handle(ELOG_CTX *ctx) {
  close_file_output(ctx);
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

// Sends a built record to every output of the handle; both are tried even when one fails. A file
// record joins the process's log queue; unless the handle's records are queued (ELOG_batch) the
// queue is written before the function returns, so that a failed write is reported by its result.
int emit_record(ELOG_CTX *ctx, const char *record, size_t length = 0) {
  bool failed = false;
  if ((ctx->logout & ELOG_LOGOUT_SCREEN) && print_record(record) < 0) failed = true;
  if (ctx->logout & ELOG_LOGOUT_FILE) {
    if (ctx->sink < 0) return ELOG_ERR_OUTPUT;
    const unsigned before = scrivet::sink_failures(ctx->sink);
    if (scrivet_queue(ctx->sink, record, length != 0 ? length : std::strlen(record)) != 0) {
      failed = true;
    } else if (!ctx->queued) {
      scrivet_flush();
      if (scrivet::sink_failures(ctx->sink) != before) failed = true;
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
  ctx->sink = -1;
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
    const int prepared = ctx->dir != nullptr ? scrivet::prepare_log_dir(ctx->dir, &ctx->file, &ctx->mutex) : -1;
    // A directory where nothing can be written leaves the handle without its file: its records
    // are lost, and nothing else fails.
    if (prepared != 0 && prepared != scrivet::kUnwritableLogDir) {
      release_handle(ctx);
      return nullptr;
    }
    if (prepared == 0 && (ctx->sink = scrivet::open_engine_sink(ctx->dir, ctx->file)) < 0) {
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
    ctx->queued = 1;
    return 0;
  }
  ctx->queued = 0;
  if (ctx->sink < 0) return 0;
  const unsigned before = scrivet::sink_failures(ctx->sink);
  scrivet_flush();
  return scrivet::sink_failures(ctx->sink) != before ? ELOG_ERR_OUTPUT : 0;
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
  const int prepared = scrivet::prepare_log_dir(abs_dir, &file, &mutex);
  if (prepared != 0 && prepared != scrivet::kUnwritableLogDir) {
    std::free(abs_dir);
    return -2;
  }
  // A directory where nothing can be written: the handle goes to it without a file (its records
  // are lost), so that a log that cannot be kept stops no token operation.
  const int sink = prepared == 0 ? scrivet::open_engine_sink(abs_dir, file) : -1;
  if (prepared == 0 && sink < 0) {
    scrivet::close_log_mutex(mutex);
    std::free(file);
    std::free(abs_dir);
    return -2;
  }
  // Replace whatever an earlier file output left behind (a lock still held in the "both"
  // state, or the directory texts kept after a switch to the screen). Records queued for the
  // earlier file go there first.
  close_file_output(ctx);
  std::free(ctx->dir);
  std::free(ctx->file);
  ctx->dir = abs_dir;
  ctx->file = file;
  ctx->mutex = mutex;
  ctx->sink = sink;
  ctx->logout = ELOG_LOGOUT_FILE;
  return 0;
}

int ELOG_set_screen_logout(ELOG_CTX *ctx) {
  if (ctx == nullptr) return -1;
  if (ctx->logout == ELOG_LOGOUT_SCREEN) return 0;
  close_file_output(ctx);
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
  size_t length = 0;
  int rc = scrivet::format_line(ctx, record, src_file, func, line, type, fmt, args, &length);
  va_end(args);
  if (rc != 0) return ELOG_ERR_FORMAT;
  return emit_record(ctx, record, length);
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
  return emit_record(ctx, record);
}

}  // extern "C"
