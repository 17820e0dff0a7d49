// How the tool and its exiting functions print: their notices, and a
// failure as one message, then exit status 1. Nothing below them prints.
#ifndef PARSE_LOGO_BIN_REPORT_H
#define PARSE_LOGO_BIN_REPORT_H

#include <cstdio>

#include "parse_logo_bin.hpp"
#include "platform/locks.h"

#if defined(__MINGW32__)
#define PARSE_LOGO_BIN_PRINTF(format_index, first_index) \
  __attribute__((format(gnu_printf, format_index, first_index)))
#elif defined(__GNUC__)
#define PARSE_LOGO_BIN_PRINTF(format_index, first_index) \
  __attribute__((format(printf, format_index, first_index)))
#else
#define PARSE_LOGO_BIN_PRINTF(format_index, first_index)
#endif

namespace parse_logo_bin {

// Writes the printf-style text to `stream` (standard output or error)
// byte for byte, carriage returns included, and flushes it.
void print(std::FILE* stream, const char* format, ...)
    PARSE_LOGO_BIN_PRINTF(2, 3);

// Writes the printf-style message to `stream` and ends the process with
// status 1. Standard output is flushed first, so that a terminal shows the
// progress lines and the message in the order they happened.
[[noreturn]] void fatal(std::FILE* stream, const char* format, ...)
    PARSE_LOGO_BIN_PRINTF(2, 3);

// Prints the message of `error` on standard error, as the tool prints it
// unless the step says otherwise, then that of a temporary file left behind.
// `first` and `second` are the two files of the operation, named together
// when they are the same file.
void print_failure(const Error& error, const char* first, const char* second);

// The end of print_failure(): the file that `error` left behind, if any.
void print_left_behind(const Error& error);

// print_failure(), then exit status 1.
[[noreturn]] void fatal(const Error& error, const char* first,
                        const char* second);

// Says on standard error that a run has waited about a second for another
// process's lock, once per wait: the commands and the exiting functions
// hand it to their lock (see DirectoryLockHolder). The layers below never
// print; without it, a wait is silent.
void say_lock_wait(const platform::LockWait& wait);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_REPORT_H
