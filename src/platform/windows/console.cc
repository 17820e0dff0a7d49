// The standard streams of a command on Windows: binary, so that "\r\n"
// is written as it is.
#include "platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace parse_logo_bin::platform {

// No signal ends a process for a write here: a closed pipe or a full disk
// fails the write.
void prepare_command() { use_binary_standard_output(); }

void use_binary_standard_output() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace parse_logo_bin::platform
