/* A preload that makes C library file calls fail, as a full disk, a bad
 * sector or a refused rename would, or raises a signal at such a call. Up to
 * eight faults, numbered N = 0 to 7, each described by:
 *
 *   FAULTN_CALL    the call: open, read, write, lseek, ftruncate, fsync,
 *                  sync_file_range, close, rename, unlink, fstat, flock,
 *                  fchown, fchmod or fsetxattr (which sets an access list,
 *                  acl_set_fd's too); the calls in a directory, openat,
 *                  renameat, unlinkat, fstatat, count as theirs
 *   FAULTN_PATH    the file it must concern, by the name the program opened
 *                  it with (a descriptor duplicated keeps it), or the name
 *                  it gives in a directory (for rename, either name; "."
 *                  for a directory opened again as itself, as when it is
 *                  flushed)
 *   FAULTN_SKIP    how many such calls succeed first (default 0)
 *   FAULTN_ERRNO   the failure, by its errno name (EIO, ENOSPC, ENOLCK...);
 *                  or SHORT, for a read or write that does only half of
 *                  what it was asked (at least one byte) and succeeds; or
 *                  empty, for a call that goes on after its signal or hold
 *   FAULTN_SIGNAL  instead of failing, raise this signal number and go on
 *   FAULTN_HOLD    first hold the calling thread alone, then go on, or
 *                  fail if FAULTN_ERRNO is not empty: the path of a FIFO,
 *                  which the call opens for reading (so that the test,
 *                  opening it for writing, knows the call is reached) and
 *                  reads one byte from (which the test writes to let it
 *                  go)
 *   FAULTN_AFTER   "CALL PATH": counts only the calls made once the program
 *                  has made that call (that one excluded), so that a fault
 *                  is placed by an event rather than by the number of calls
 *                  before it
 *   FAULTN_FROM    counts only reads and writes that start at or past this
 *                  offset of their file
 *
 * and FAULT_REPORT, a file to which each strike appends a line "N CALL
 * PATH", before it acts: a test tells from it that its fault struck.
 *
 * A setting it cannot use (an unknown call or errno name, a ninth fault, a
 * count that is no number) ends the program at its start, saying why: a
 * fault that silently never strikes, or strikes otherwise, would let a
 * test pass that tests nothing.
 *
 * The settings are read once, when the preload is loaded. From then on a
 * wrapper makes only calls that a signal handler may make: the program's
 * handler of an interrupt calls unlinkat. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#define MAX_DESCRIPTORS 1024
#define MAX_FAULTS 8
#define NAME_SIZE 256

/* The name each open descriptor was opened by. */
static char paths[MAX_DESCRIPTORS][NAME_SIZE];

/* The C library's functions, found once: dlsym is no call for a signal
 * handler. Each is looked up on its first use, which the constructor makes
 * for those a handler may reach. */
#define REAL_FUNCTIONS(X)                                                      \
  X(open)                                                                      \
  X(open64) X(openat) X(openat64) X(read) X(write) X(sync_file_range) X(lseek) \
      X(lseek64) X(ftruncate) X(ftruncate64) X(fsync) X(close) X(rename)       \
          X(unlink) X(renameat) X(unlinkat) X(fstat) X(fstat64) X(fstatat)     \
              X(fstatat64) X(fchown) X(fchmod) X(fsetxattr) X(flock) X(fcntl)  \
                  X(fcntl64) X(dup) X(dup2) X(dup3)
#define REAL_SLOT(function) static void *real_##function;
REAL_FUNCTIONS(REAL_SLOT)

static void *real(void **slot, const char *name) {
  void *found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!found) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, found, __ATOMIC_RELEASE);
  }
  return found;
}
#define REAL(function) \
  ((__typeof__(&function))(uintptr_t)real(&real_##function, #function))

/* Signal-safe string helpers: the C library's are not promised to be. */
static size_t length(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static void copy(char *to, size_t size, const char *from) {
  size_t n = 0;
  for (; from[n] && n + 1 < size; ++n) to[n] = from[n];
  to[n] = '\0';
}

static const char *path_of(int fd) {
  return fd >= 0 && fd < MAX_DESCRIPTORS ? paths[fd] : "";
}

enum strike { PASS, FAIL, SHORT };

struct fault {
  char call[32];
  char path[NAME_SIZE];
  long skip;
  int error;   /* 0: none */
  int shorten; /* SHORT */
  int signal;  /* 0: none */
  char hold[PATH_MAX];
  char after_call[32]; /* empty: from the start */
  char after_path[NAME_SIZE];
  int armed;
  long long from; /* -1: at any offset */
  long matched;
};
static struct fault faults[MAX_FAULTS];
static int fault_count;
static char report[PATH_MAX];

/* Ends the program at its start: the test set something this preload
 * cannot do. */
static void refuse(const char *what, const char *value) {
  const char *parts[] = {"fault_injection: ", what, ": \"", value, "\"\n"};
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i)
    if (write(STDERR_FILENO, parts[i], length(parts[i])) < 0) break;
  _exit(125);
}

static int errno_named(const char *name) {
#define NAMED(e) \
  { #e, e }
  static const struct {
    const char *name;
    int value;
  } known[] = {
      NAMED(EIO),          NAMED(ENOSPC),      NAMED(EFBIG),     NAMED(EACCES),
      NAMED(EXDEV),        NAMED(EPERM),       NAMED(EROFS),     NAMED(ENOLCK),
      NAMED(EOPNOTSUPP),   NAMED(ENOTSUP),     NAMED(EINVAL),    NAMED(ENOSYS),
      NAMED(EDQUOT),       NAMED(ENOENT),      NAMED(EEXIST),    NAMED(EBADF),
      NAMED(EAGAIN),       NAMED(EWOULDBLOCK), NAMED(EINTR),     NAMED(ENOMEM),
      NAMED(EMFILE),       NAMED(ENFILE),      NAMED(ELOOP),     NAMED(ENOTDIR),
      NAMED(EISDIR),       NAMED(EBUSY),       NAMED(ETXTBSY),   NAMED(ESTALE),
      NAMED(ENAMETOOLONG), NAMED(EMLINK),      NAMED(ENOTEMPTY), NAMED(ESPIPE),
      NAMED(ENODATA)};
#undef NAMED
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(name, known[i].name) == 0) return known[i].value;
  refuse("unknown errno name", name);
  return 0;
}

static const char *const kCalls[] = {
    "open",  "read",   "write",  "lseek",     "ftruncate",
    "fsync", "close",  "rename", "unlink",    "fstat",
    "flock", "fchown", "fchmod", "fsetxattr", "sync_file_range"};

static void refuse_unknown_call(const char *call) {
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i)
    if (strcmp(call, kCalls[i]) == 0) return;
  refuse("unknown call", call);
}

static long number(const char *text, const char *what) {
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0)
    refuse(what, text);
  return value;
}

static const char *setting(int fault, const char *what) {
  char name[32] = "FAULT";
  size_t n = length(name);
  name[n++] = (char)('0' + fault);
  name[n++] = '_';
  copy(name + n, sizeof name - n, what);
  return getenv(name);
}

/* Every FAULT... variable must be one this preload reads. */
static void refuse_unknown_settings(void) {
  extern char **environ;
  static const char *const kKnown[] = {"CALL",   "PATH", "SKIP",  "ERRNO",
                                       "SIGNAL", "HOLD", "AFTER", "FROM"};
  for (char **entry = environ; *entry; ++entry) {
    const char *e = *entry;
    if (strncmp(e, "FAULT", 5) != 0) continue;
    if (strncmp(e, "FAULT_REPORT=", 13) == 0) continue;
    const char *p = e + 5;
    if (p[0] < '0' || p[0] > '9') refuse("unknown setting", e);
    if (p[1] != '_' || p[0] - '0' >= MAX_FAULTS) {
      /* Named without its setting: the order of the environment is the
         launcher's (qemu-user's -E puts them in its own). */
      char fault[16];
      size_t n = 0;
      while (e[n] && e[n] != '_' && e[n] != '=' && n < sizeof fault - 1) {
        fault[n] = e[n];
        ++n;
      }
      fault[n] = '\0';
      refuse("more faults than the preload holds (8)", fault);
    }
    int known = 0;
    for (size_t i = 0; i < sizeof kKnown / sizeof kKnown[0]; ++i) {
      size_t n = length(kKnown[i]);
      if (strncmp(p + 2, kKnown[i], n) == 0 && p[2 + n] == '=') known = 1;
    }
    if (!known) refuse("unknown setting", e);
  }
}

__attribute__((constructor)) static void configure(void) {
  refuse_unknown_settings();
  for (int n = 0; n < MAX_FAULTS; ++n) {
    const char *call = setting(n, "CALL");
    if (!call) continue;
    struct fault *fault = &faults[n];
    refuse_unknown_call(call);
    copy(fault->call, sizeof fault->call, call);
    const char *path = setting(n, "PATH");
    if (!path || !*path) refuse("a fault without a path, for", call);
    if (length(path) >= NAME_SIZE) refuse("path too long", path);
    copy(fault->path, sizeof fault->path, path);
    const char *skip = setting(n, "SKIP");
    fault->skip = skip ? number(skip, "not a count of calls") : 0;
    const char *error = setting(n, "ERRNO");
    if (error && strcmp(error, "SHORT") == 0)
      fault->shorten = 1;
    else if (error && *error)
      fault->error = errno_named(error);
    const char *signal_number = setting(n, "SIGNAL");
    if (signal_number)
      fault->signal = (int)number(signal_number, "not a signal number");
    const char *hold = setting(n, "HOLD");
    if (hold) copy(fault->hold, sizeof fault->hold, hold);
    const char *after = setting(n, "AFTER");
    if (after) {
      const char *space = strchr(after, ' ');
      if (!space || space == after || !space[1] ||
          (size_t)(space - after) >= sizeof fault->after_call ||
          length(space + 1) >= NAME_SIZE)
        refuse("not \"CALL PATH\"", after);
      memcpy(fault->after_call, after, (size_t)(space - after));
      fault->after_call[space - after] = '\0';
      refuse_unknown_call(fault->after_call);
      copy(fault->after_path, sizeof fault->after_path, space + 1);
    }
    const char *from = setting(n, "FROM");
    fault->from = from ? number(from, "not an offset") : -1;
    if (!fault->error && !fault->shorten && !fault->signal && !*fault->hold)
      refuse("a fault that does nothing, for", call);
    if (n + 1 > fault_count) fault_count = n + 1;
  }
  const char *to = getenv("FAULT_REPORT");
  if (to) copy(report, sizeof report, to);
#define RESOLVE(function) real(&real_##function, #function);
  REAL_FUNCTIONS(RESOLVE)
}

/* Appends "N CALL PATH\n" to the report. */
static void report_strike(int fault, const char *call, const char *path) {
  if (!*report) return;
  char line[NAME_SIZE + 64];
  size_t n = 0;
  line[n++] = (char)('0' + fault);
  line[n++] = ' ';
  for (const char *p = call; *p && n < 40; ++p) line[n++] = *p;
  line[n++] = ' ';
  for (const char *p = path; *p && n + 2 < sizeof line; ++p) line[n++] = *p;
  line[n++] = '\n';
  int saved = errno;
  int fd = REAL(open)(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (REAL(write)(fd, line, n) < 0) {
    }
    REAL(close)(fd);
  }
  errno = saved;
}

/* Holds this thread at the FIFO `path` until the test lets it go. */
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

/* What this call of `call` on `path`, made at `offset` of its file (-1:
 * none), is to do: pass, fail with errno set, or do half its work. A raised
 * signal passes. */
static enum strike strikes_at(const char *call, const char *path,
                              long long offset) {
  if (!path) return PASS;
  int striking = -1; /* every fault counts the call; the first due acts */
  for (int n = 0; n < fault_count; ++n) {
    struct fault *fault = &faults[n];
    if (!*fault->call || !same(fault->call, call) || !same(fault->path, path))
      continue;
    if (*fault->after_call && !__atomic_load_n(&fault->armed, __ATOMIC_ACQUIRE))
      continue;
    if (fault->from >= 0 && offset < fault->from) continue;
    if (__atomic_fetch_add(&fault->matched, 1, __ATOMIC_RELAXED) ==
            fault->skip &&
        striking < 0)
      striking = n;
  }
  /* The call a fault waits for counts from the next call on. */
  for (int n = 0; n < fault_count; ++n) {
    struct fault *fault = &faults[n];
    if (*fault->after_call && same(fault->after_call, call) &&
        same(fault->after_path, path))
      __atomic_store_n(&fault->armed, 1, __ATOMIC_RELEASE);
  }
  if (striking < 0) return PASS;
  const struct fault *fault = &faults[striking];
  report_strike(striking, call, path);
  if (*fault->hold) {
    hold_at(fault->hold);
    if (!fault->error && !fault->shorten) return PASS;
  } else if (fault->signal) {
    raise(fault->signal);
    return PASS;
  }
  if (fault->shorten) return SHORT;
  errno = fault->error;
  return FAIL;
}

static enum strike strikes(const char *call, const char *path) {
  return strikes_at(call, path, -1);
}

/* Where the next read or write of `fd` starts; -1 where it has no offset. */
static long long offset_of(int fd) {
  int saved = errno;
  long long offset = REAL(lseek64)(fd, 0, SEEK_CUR);
  errno = saved;
  return offset;
}

static size_t shortened(enum strike strike, size_t size) {
  return strike == SHORT && size > 1 ? size / 2 : size;
}

static int track(int fd, const char *path) {
  if (fd >= 0 && fd < MAX_DESCRIPTORS) copy(paths[fd], sizeof paths[fd], path);
  return fd;
}

/* A duplicate is the same file, under the name of the original. */
static int track_duplicate(int fd, int original) {
  if (fd >= 0 && fd != original) track(fd, path_of(original));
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
  enum strike strike = strikes_at("read", path_of(fd), offset_of(fd));
  if (strike == FAIL) return -1;
  return REAL(read)(fd, buffer, shortened(strike, size));
}

ssize_t write(int fd, const void *buffer, size_t size) {
  enum strike strike = strikes_at("write", path_of(fd), offset_of(fd));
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

int flock(int fd, int operation) {
  if (strikes("flock", path_of(fd)) == FAIL) return -1;
  return REAL(flock)(fd, operation);
}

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

/* Duplicates neither count nor fail; they keep the original's name, so
 * that a lock or a flush through one is of that file. */
#define FCNTL_WRAPPER(name)                                       \
  int name(int fd, int command, ...) {                            \
    va_list args;                                                 \
    va_start(args, command);                                      \
    void *argument = va_arg(args, void *); /* as the C library */ \
    va_end(args);                                                 \
    int result = REAL(name)(fd, command, argument);               \
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)         \
      track_duplicate(result, fd);                                \
    return result;                                                \
  }
FCNTL_WRAPPER(fcntl)
FCNTL_WRAPPER(fcntl64)

int dup(int fd) { return track_duplicate(REAL(dup)(fd), fd); }

int dup2(int fd, int to) { return track_duplicate(REAL(dup2)(fd, to), fd); }

int dup3(int fd, int to, int flags) {
  return track_duplicate(REAL(dup3)(fd, to, flags), fd);
}
