// sigterm_host: a host program with a SIGTERM handler of its own
// (SA_SIGINFO), installed before it turns on the removal of temporary files
// on an interrupt, that splits the image in its working directory on a
// second thread while its first waits for it, as a multi-threaded program
// would. SIGINT and SIGHUP keep their default action.
//
// The handler appends "SIGTERM from pid PID, code CODE\n" (of its
// siginfo_t) to "sigterm.log" in the working directory and ends the
// process with status 143. Otherwise the exit status is 0 once the split is
// done, or 1 with what() on standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "parse_logo_bin.hpp"

namespace {

// Appends the decimal digits of `value` at `out`; returns the end. No
// library call, as in a signal handler.
char* append_decimal(char* out, long value) {
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* append(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

void log_sigterm(int, siginfo_t* info, void*) {
  char line[96];
  char* end = append(line, "SIGTERM from pid ");
  end = append_decimal(end, static_cast<long>(info->si_pid));
  end = append(end, ", code ");
  end = append_decimal(end, static_cast<long>(info->si_code));
  end = append(end, "\n");
  int fd = open("sigterm.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, line, static_cast<std::size_t>(end - line));
    static_cast<void>(written);
    close(fd);
  }
  _exit(143);
}

}  // namespace

int main() {
  struct sigaction own {};
  own.sa_sigaction = log_sigterm;
  own.sa_flags = SA_SIGINFO;
  sigemptyset(&own.sa_mask);
  sigaction(SIGTERM, &own, nullptr);
  parse_logo_bin::remove_temporary_files_on_interrupt();

  std::string failure;
  std::thread splitter([&failure] {
    try {
      parse_logo_bin::split_image(parse_logo_bin::LOGO_IMAGE_FILE,
                                  parse_logo_bin::LOGO_HEADER_FILE);
    } catch (const parse_logo_bin::Error& error) {
      failure = error.what();
    }
  });
  splitter.join();
  if (failure.empty()) return 0;
  std::fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}
