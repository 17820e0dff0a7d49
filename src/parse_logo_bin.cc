// parse_logo_bin: run in the directory that holds the logo image, splits it
// into its header file and its body.
#include "parse_logo_bin.hpp"

#include <cstdio>

#include "exiting_functions.h"
#include "messages.h"
#include "operations.h"
#include "platform/console.h"
#include "report.h"

namespace {

// Progress lines are flushed at once, so that a program reading them through
// a pipe sees each one when it happens.
void announce(const char* line) { parse_logo_bin::print(stdout, "%s\n", line); }

}  // namespace

int main() {
  using namespace parse_logo_bin;
  remove_temporary_files_on_interrupt();
  platform::prepare_command();
  announce(messages::kBegin);
  {
    // Held across both parts, so that another run in this directory splits
    // the image after this one, not in between; and the header file, so
    // that a failed second part removes the one this run created, and
    // nothing another run wrote.
    DirectoryLockHolder lock(LOGO_IMAGE_FILE, say_lock_wait);
    WrittenHeader header =
        create_header_file_or_exit(LOGO_IMAGE_FILE, LOGO_HEADER_FILE, lock);
    remove_header_info_or_exit(LOGO_IMAGE_FILE, &header, lock);
  }
  announce(messages::kEnd);
  return 0;
}
