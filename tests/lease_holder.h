// A program that holds a lease on a file, as a file server (Samba, nfsd)
// does: a child process that gives the lease up when an open of another
// program breaks it. Linux only.
#ifndef PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H
#define PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace parse_logo_bin::testing {

class LeaseHolder {
 public:
  // Called in the holder when its lease is to be broken, before it gives
  // the lease up (from a signal handler: async-signal-safe calls only).
  using OnBreak = void (*)();

  // Takes a lease of `type` (F_RDLCK: broken by an open for writing;
  // F_WRLCK: by any open) on `path`.
  LeaseHolder(const std::string& path, int type, OnBreak on_break = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      lease_fd() = open(path.c_str(), O_RDONLY);
      on_break_fn() = on_break;
      signal(SIGIO, [](int) {
        if (on_break_fn()) on_break_fn()();
        fcntl(lease_fd(), F_SETLEASE, F_UNLCK);
      });
      char taken = fcntl(lease_fd(), F_SETLEASE, type) == 0 ? 'y' : 'n';
      if (write(ready[1], &taken, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char taken = 'n';
    if (pid_ > 0 && read(ready[0], &taken, 1) == 1) holds_ = taken == 'y';
    close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // False where the file system grants no lease: the test skips then.
  bool holds() const { return holds_; }

 private:
  static int& lease_fd() {
    static int fd = -1;
    return fd;
  }
  static OnBreak& on_break_fn() {
    static OnBreak fn = nullptr;
    return fn;
  }

  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H
