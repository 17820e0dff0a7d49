// A program that holds a lease on a file, as a file server (Samba, nfsd)
// does: a child process that, when an open of another program breaks the
// lease, gives it up at once, or only when the test lets it go, or gives it
// up and takes it again at once. Linux only.
#ifndef PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H
#define PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace parse_logo_bin::testing {

class LeaseHolder {
 public:
  // Called in the holder when its lease is to be broken, before it gives
  // the lease up (from a signal handler: async-signal-safe calls only).
  using OnBreak = void (*)();

  // What the holder does when its lease is broken.
  enum class Breaking {
    kGivesUp,     // at once, as a server that has nothing to write back
    kHoldsOn,     // until let_go(), or until the kernel ends the lease
    kTakesAgain,  // gives it up, then takes it again at once
  };

  // Takes a lease of `type` (F_RDLCK: broken by an open for writing;
  // F_WRLCK: by any open) on `path`.
  LeaseHolder(const std::string& path, int type, OnBreak on_break = nullptr,
              Breaking breaking = Breaking::kGivesUp) {
    int ready[2], broken[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(broken, O_CLOEXEC) != 0 ||
        pipe2(release, O_CLOEXEC) != 0)
      return;
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test, even one killed at its timeout: it would hold
      // the descriptors it shares with the test (a kernel setting's turn)
      // for good.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test) _exit(1);
      close(ready[0]);
      close(broken[0]);
      close(release[1]);
      state() = {open(path.c_str(), O_RDONLY), type, broken[1], on_break,
                 breaking};
      signal(SIGIO, [](int) {
        const State& held = state();
        if (held.on_break) held.on_break();
        char byte = 1;
        if (write(held.broken, &byte, 1) != 1) _exit(1);
        if (held.breaking == Breaking::kHoldsOn) return;
        fcntl(held.fd, F_SETLEASE, F_UNLCK);
        if (held.breaking == Breaking::kTakesAgain)
          fcntl(held.fd, F_SETLEASE, held.type);
      });
      char taken = fcntl(state().fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
      if (write(ready[1], &taken, 1) != 1) _exit(1);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      fcntl(state().fd, F_SETLEASE, F_UNLCK);
      for (;;) pause();
    }
    close(ready[1]);
    close(broken[1]);
    close(release[0]);
    broken_ = broken[0];
    release_ = release[1];
    char taken = 'n';
    if (pid_ > 0 && read(ready[0], &taken, 1) == 1) holds_ = taken == 'y';
    close(ready[0]);
  }
  ~LeaseHolder() {
    close(broken_);
    let_go();
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // False where the file system grants no lease: the test skips then.
  bool holds() const { return holds_; }

  // Waits until another program's open has broken the lease (once more);
  // false if none did within a minute.
  bool broken() const {
    pollfd fd = {broken_, POLLIN, 0};
    char byte;
    return poll(&fd, 1, 60 * 1000) == 1 && read(broken_, &byte, 1) == 1;
  }

  // Gives the lease up, if the holder still has it.
  void let_go() {
    if (release_ >= 0) close(release_);
    release_ = -1;
  }

 private:
  struct State {
    int fd;
    int type;
    int broken;
    OnBreak on_break;
    Breaking breaking;
  };
  static State& state() {  // the holder's, for its signal handler
    static State held{};
    return held;
  }

  pid_t pid_ = -1;
  int broken_ = -1, release_ = -1;
  bool holds_ = false;
};

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_LEASE_HOLDER_H
