// Interrupts on POSIX: SIGINT, SIGTERM and SIGHUP, handled with the
// program's own handlers kept.
#include "platform/interrupts.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/pending_files.h"
#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kInterruptSignalCount = std::size(kInterruptSignals);

PendingFiles pending;
// Set before the handler is installed: from then on, the changes block the
// interrupt signals and count themselves.
std::atomic<bool> removal_on{false};
// Written once, before the handler is installed.
struct sigaction previous_actions[kInterruptSignalCount];

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : kInterruptSignals)
    sigaddset(&signals, signal_number);
  return signals;
}

// What a handler and a thread waiting for one do between two looks.
void nap() {
  const struct timespec pause = {0, 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// Holds the clean-up off for a change of PendingFiles, while the clean-up is
// on: the interrupt signals are blocked in this thread, so that its handler
// never waits here for the change it interrupted; one that comes meanwhile is
// handled at the end.
class CleanupHold {
 public:
  CleanupHold() : on_(removal_on.load()) {
    if (!on_) return;
    const sigset_t signals = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, &saved_mask_);
    pending.begin_change(nap);
  }
  ~CleanupHold() {
    if (!on_) return;
    pending.end_change();
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  CleanupHold(const CleanupHold&) = delete;
  CleanupHold& operator=(const CleanupHold&) = delete;

 private:
  const bool on_;
  sigset_t saved_mask_;
};

const struct sigaction& previous_action_of(int signal_number) {
  std::size_t i = 0;
  while (kInterruptSignals[i] != signal_number) ++i;
  return previous_actions[i];
}

// Whether an interrupt that the handler of the program left pending (it
// raised it again, or one came while it ran) takes the default action, and
// so ends the process, once this handler returns.
bool pending_interrupt_ends_the_process() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal_number : kInterruptSignals) {
    struct sigaction now;
    if (sigismember(&pending, signal_number) == 1 &&
        ::sigaction(signal_number, nullptr, &now) == 0 &&
        now.sa_handler == SIG_DFL)
      return true;
  }
  return false;
}

// Removes the pending files, then lets the signal do what it would have
// done without this handler: the default action (the end of the process),
// or the program's own handler, called with what the signal came with, so
// that it sees who sent it.
void remove_pending_files_on_signal(int signal_number, siginfo_t* info,
                                    void* context) {
  const int saved_errno = errno;
  pending.remove_all(nap, [](std::intptr_t directory, const char* name) {
    ::unlinkat(static_cast<int>(directory), name, 0);
  });
  const struct sigaction& previous = previous_action_of(signal_number);
  if (previous.sa_handler == SIG_DFL) {
    pending.ending();
    ::sigaction(signal_number, &previous, nullptr);
    ::raise(signal_number);  // delivered once this handler returns
  } else {
    if (previous.sa_flags & SA_RESETHAND) {  // as the system would have
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      sigemptyset(&reset.sa_mask);
      ::sigaction(signal_number, &reset, nullptr);
    }
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signal_number, info, context);
    } else {
      previous.sa_handler(signal_number);
    }
    if (pending_interrupt_ends_the_process()) {
      pending.ending();
    } else {
      pending.passed_on();
    }
  }
  errno = saved_errno;
}

}  // namespace

void turn_on_removal_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    removal_on.store(true);
    for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
      struct sigaction& previous = previous_actions[i];
      ::sigaction(kInterruptSignals[i], nullptr, &previous);
      // A signal the caller ignores (nohup, say) stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_sigaction = remove_pending_files_on_signal;
      // No interrupt is handled in the middle of another's clean-up; the
      // signals the program's handler blocks are blocked for it too, and
      // its handler runs on the stack it asked for, and restarts the calls
      // it interrupted if it asked for that. SA_NODEFER cannot be honoured:
      // the interrupt signals stay blocked until this handler returns.
      action.sa_mask = interrupt_signals();
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      if (previous.sa_handler != SIG_DFL) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
          if (sigismember(&previous.sa_mask, signal_number) == 1)
            sigaddset(&action.sa_mask, signal_number);
        }
        action.sa_flags =
            SA_SIGINFO | (previous.sa_flags & (SA_RESTART | SA_ONSTACK));
      }
      ::sigaction(kInterruptSignals[i], &action, nullptr);
    }
  });
}

PendingFiles& pending_files() { return pending; }

void run_as_one_change(void (*work)(void*), void* context) {
  CleanupHold hold;
  work(context);
}

RemovalName removal_name_of(const Directory& directory, const Path& name) {
  return {descriptor_of(directory.handle_), name};
}

}  // namespace parse_logo_bin::platform
