/* A preload that makes C library file calls fail, as a full disk, a bad
 * sector or a refused rename would, or raises a signal at such a call. Up to
 * four faults, numbered N = 0 to 3, each described by:
 *
 *   FAULTN_CALL    the call: open, read, write, lseek, ftruncate, fsync,
 *                  sync_file_range, close, rename, unlink, fstat, fchown,
 *                  fchmod or fsetxattr (which sets an access list); the
 *                  calls in a directory, openat, renameat, unlinkat,
 *                  fstatat, count as theirs
 *   FAULTN_PATH    the file it must concern, by the name the program opened
 *                  it with, or the name it gives in a directory (for
 *                  rename, either name; "." for a directory opened again
 *                  as itself, as when it is flushed)
 *   FAULTN_SKIP    how many such calls succeed first (default 0)
 *   FAULTN_ERRNO   the failure, as EIO, ENOSPC, EFBIG, EACCES, EXDEV, EPERM
 *                  or EROFS; or SHORT, for a read or write that does only
 *                  half of what it was asked (at least one byte) and
 *                  succeeds
 *   FAULTN_SIGNAL  instead of failing, raise this signal number and go on
 *   FAULTN_HOLD    first hold the calling thread alone, then go on, or
 *                  fail if FAULTN_ERRNO is not empty: the path of a FIFO,
 *                  which the call opens for reading (so that the test,
 *                  opening it for writing, knows the call is reached) and
 *                  reads one byte from (which the test writes to let it
 *                  go) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#define MAX_DESCRIPTORS 1024

/* The name each open descriptor was opened by. */
static char paths[MAX_DESCRIPTORS][256];

/* The C library's own `function`, which the wrapper of that name calls on. */
#define REAL(function) \
  ((__typeof__(&function))(uintptr_t)dlsym(RTLD_NEXT, #function))

static const char *path_of(int fd) {
  return fd >= 0 && fd < MAX_DESCRIPTORS ? paths[fd] : "";
}

static int errno_named(const char *name) {
  static const struct {
    const char *name;
    int value;
  } known[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG},
               {"EACCES", EACCES}, {"EXDEV", EXDEV},   {"EPERM", EPERM},
               {"EROFS", EROFS}};
  for (size_t i = 0; name && i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(name, known[i].name) == 0) return known[i].value;
  return EIO;
}

#define MAX_FAULTS 4

static const char *fault_setting(int fault, const char *what) {
  char name[32];
  snprintf(name, sizeof name, "FAULT%d_%s", fault, what);
  return getenv(name);
}

enum strike { PASS, FAIL, SHORT };

/* Holds this thread at the FIFO `path` until the test lets it go. Only
 * calls that a signal handler may make: the call held may be in one. */
static void hold_at(const char *path) {
  int saved = errno;
  int fd;
  do {
    fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    char byte;
    while (REAL(read)(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    REAL(close)(fd);
  }
  errno = saved;
}

/* What this call of `call` on `path` is to do: pass, fail with errno set,
 * or do half its work. A raised signal passes. */
static enum strike strikes(const char *call, const char *path) {
  static long matched[MAX_FAULTS];
  int striking = -1; /* every fault counts the call; the first due acts */
  for (int fault = 0; fault < MAX_FAULTS; ++fault) {
    const char *want_call = fault_setting(fault, "CALL");
    const char *want_path = fault_setting(fault, "PATH");
    if (!want_call || strcmp(want_call, call) != 0) continue;
    if (!want_path || !path || strcmp(want_path, path) != 0) continue;
    const char *skip = fault_setting(fault, "SKIP");
    if (matched[fault]++ == (skip ? atol(skip) : 0) && striking < 0)
      striking = fault;
  }
  if (striking < 0) return PASS;
  const char *error = fault_setting(striking, "ERRNO");
  const char *hold = fault_setting(striking, "HOLD");
  if (hold) {
    hold_at(hold);
    if (!error || !*error) return PASS;
  }
  const char *signal_number = fault_setting(striking, "SIGNAL");
  if (!hold && signal_number) {
    raise(atoi(signal_number));
    return PASS;
  }
  if (error && strcmp(error, "SHORT") == 0) return SHORT;
  errno = errno_named(error);
  return FAIL;
}

static size_t shortened(enum strike strike, size_t size) {
  return strike == SHORT && size > 1 ? size / 2 : size;
}

static int track(int fd, const char *path) {
  if (fd >= 0 && fd < MAX_DESCRIPTORS)
    snprintf(paths[fd], sizeof paths[fd], "%s", path);
  return fd;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

/* An open that only looks at a name (O_PATH: a symbolic link, say) reads
 * and writes nothing: it neither counts nor fails. */
static int looks_only(int flags) {
#ifdef O_PATH
  return (flags & O_PATH) != 0;
#else
  (void)flags;
  return 0;
#endif
}

#define OPEN_WRAPPER(name)                                              \
  int name(const char *path, int flags, ...) {                          \
    va_list args;                                                       \
    va_start(args, flags);                                              \
    mode_t mode = mode_argument(flags, args);                           \
    va_end(args);                                                       \
    if (!looks_only(flags) && strikes("open", path) == FAIL) return -1; \
    return track(REAL(name)(path, flags, mode), path);                  \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

/* An open in a directory counts as an open of the name it is given there. */
#define OPENAT_WRAPPER(name)                                            \
  int name(int directory, const char *path, int flags, ...) {           \
    va_list args;                                                       \
    va_start(args, flags);                                              \
    mode_t mode = mode_argument(flags, args);                           \
    va_end(args);                                                       \
    if (!looks_only(flags) && strikes("open", path) == FAIL) return -1; \
    return track(REAL(name)(directory, path, flags, mode), path);       \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

ssize_t read(int fd, void *buffer, size_t size) {
  enum strike strike = strikes("read", path_of(fd));
  if (strike == FAIL) return -1;
  return REAL(read)(fd, buffer, shortened(strike, size));
}

ssize_t write(int fd, const void *buffer, size_t size) {
  enum strike strike = strikes("write", path_of(fd));
  if (strike == FAIL) return -1;
  return REAL(write)(fd, buffer, shortened(strike, size));
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned flags) {
  if (strikes("sync_file_range", path_of(fd)) == FAIL) return -1;
  return REAL(sync_file_range)(fd, offset, size, flags);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (strikes("lseek", path_of(fd)) == FAIL) return -1;
  return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (strikes("lseek", path_of(fd)) == FAIL) return -1;
  return REAL(lseek64)(fd, offset, whence);
}

int ftruncate(int fd, off_t size) {
  if (strikes("ftruncate", path_of(fd)) == FAIL) return -1;
  return REAL(ftruncate)(fd, size);
}

int ftruncate64(int fd, off64_t size) {
  if (strikes("ftruncate", path_of(fd)) == FAIL) return -1;
  return REAL(ftruncate64)(fd, size);
}

int fsync(int fd) {
  if (strikes("fsync", path_of(fd)) == FAIL) return -1;
  return REAL(fsync)(fd);
}

/* A failed close still releases the descriptor, as the real one does. */
int close(int fd) {
  int fail = strikes("close", path_of(fd)) == FAIL;
  int injected = errno;
  if (fd >= 0 && fd < MAX_DESCRIPTORS) paths[fd][0] = '\0';
  int result = REAL(close)(fd);
  if (!fail) return result;
  errno = injected;
  return -1;
}

int rename(const char *from, const char *to) {
  if (strikes("rename", from) == FAIL || strikes("rename", to) == FAIL)
    return -1;
  return REAL(rename)(from, to);
}

int unlink(const char *path) {
  if (strikes("unlink", path) == FAIL) return -1;
  return REAL(unlink)(path);
}

int renameat(int from_directory, const char *from, int to_directory,
             const char *to) {
  if (strikes("rename", from) == FAIL || strikes("rename", to) == FAIL)
    return -1;
  return REAL(renameat)(from_directory, from, to_directory, to);
}

int unlinkat(int directory, const char *path, int flags) {
  if (strikes("unlink", path) == FAIL) return -1;
  return REAL(unlinkat)(directory, path, flags);
}

#define FSTAT_WRAPPER(name, type)                         \
  int name(int fd, struct type *status) {                 \
    if (strikes("fstat", path_of(fd)) == FAIL) return -1; \
    return REAL(name)(fd, status);                        \
  }
FSTAT_WRAPPER(fstat, stat)
FSTAT_WRAPPER(fstat64, stat64)

#define FSTATAT_WRAPPER(name, type)                                           \
  int name(int directory, const char *path, struct type *status, int flags) { \
    if (strikes("fstat", path) == FAIL) return -1;                            \
    return REAL(name)(directory, path, status, flags);                        \
  }
FSTATAT_WRAPPER(fstatat, stat)
FSTATAT_WRAPPER(fstatat64, stat64)

int fchown(int fd, uid_t owner, gid_t group) {
  if (strikes("fchown", path_of(fd)) == FAIL) return -1;
  return REAL(fchown)(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  if (strikes("fchmod", path_of(fd)) == FAIL) return -1;
  return REAL(fchmod)(fd, mode);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size,
              int flags) {
  if (strikes("fsetxattr", path_of(fd)) == FAIL) return -1;
  return REAL(fsetxattr)(fd, name, value, size, flags);
}
