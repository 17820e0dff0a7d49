// threaded_host DIR: a host program with its own SIGINT handler and signal
// mask, built against the installed package, that runs sixteen threads of
// split-and-merge rounds under DIR. Exit status 0 when every image came
// back whole, and the handler and the mask are as it set them and a SIGINT
// afterwards runs that handler.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "threaded_rounds.h"

namespace {
volatile sig_atomic_t interrupts = 0;
void count_interrupt(int) { interrupts = interrupts + 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: threaded_host DIR\n");
    return 2;
  }
  struct sigaction own {};
  own.sa_handler = count_interrupt;
  sigemptyset(&own.sa_mask);
  sigaction(SIGINT, &own, nullptr);
  sigset_t mask, now;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  std::string report = threaded_rounds::run(argv[1], 16, 5);

  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  if (after.sa_handler != count_interrupt)
    report += "SIGINT handler replaced\n";
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  if (sigismember(&now, SIGUSR1) != 1 || sigismember(&now, SIGINT) != 0)
    report += "signal mask changed\n";
  raise(SIGINT);
  if (interrupts != 1) report += "SIGINT did not run the handler\n";
  std::fputs(report.c_str(), stderr);
  return report.empty() ? 0 : 1;
}
