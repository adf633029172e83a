/* A read fault for one file, preloaded (LD_PRELOAD) into a process of the tests: streams that the
 * process opens for reading on the file named by READFAULT_FILE read normally up to the byte
 * offset READFAULT_AFTER, and every read beyond it fails with EIO, as the C library reports a disk,
 * a network share or a stick that fails during a read (fread hands out the bytes it got and sets
 * the stream's error flag). Every other open goes to the C library unchanged. */
/* Both names are defined here, each as itself (the build's large-file setting would make the first
 * an alias of the second). */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef FILE *(*open_fn)(const char *, const char *);

struct faulty {
  int fd;
  off64_t fault_at;
};

static ssize_t faulty_read(void *cookie, char *buf, size_t size) {
  struct faulty *f = cookie;
  const off64_t at = lseek64(f->fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  if (at >= f->fault_at) {
    errno = EIO;
    return -1;
  }
  if ((off64_t)size > f->fault_at - at) size = (size_t)(f->fault_at - at);
  return read(f->fd, buf, size);
}

static int faulty_seek(void *cookie, off64_t *offset, int whence) {
  struct faulty *f = cookie;
  const off64_t at = lseek64(f->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

static int faulty_close(void *cookie) {
  struct faulty *f = cookie;
  const int rc = close(f->fd);
  free(f);
  return rc;
}

static FILE *open_file(const char *name, const char *path, const char *mode) {
  open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
  const char *target = getenv("READFAULT_FILE");
  const char *after = getenv("READFAULT_AFTER");
  if (path == NULL || mode == NULL || target == NULL || after == NULL || strcmp(path, target) != 0 || mode[0] != 'r' ||
      strchr(mode, '+') != NULL)
    return real != NULL ? real(path, mode) : NULL;
  struct faulty *f = malloc(sizeof(*f));
  if (f == NULL) return NULL;
  f->fd = open(path, O_RDONLY | O_CLOEXEC);
  f->fault_at = strtoll(after, NULL, 10);
  if (f->fd < 0) {
    free(f);
    return NULL;
  }
  cookie_io_functions_t io = {faulty_read, NULL, faulty_seek, faulty_close};
  FILE *stream = fopencookie(f, "r", io);
  if (stream == NULL) faulty_close(f);
  return stream;
}

#define SHIM_EXPORT __attribute__((visibility("default")))
SHIM_EXPORT FILE *fopen(const char *path, const char *mode) { return open_file("fopen", path, mode); }
SHIM_EXPORT FILE *fopen64(const char *path, const char *mode) { return open_file("fopen64", path, mode); }
