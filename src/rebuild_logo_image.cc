// rebuild_logo_image: the tool's inverse. Run in the directory that holds
// the header file and the body a split left, joins them back into the whole
// image.
#include "messages.h"
#include "parse_logo_bin.hpp"
#include "platform/console.h"
#include "report.h"

int main() {
  using namespace parse_logo_bin;
  remove_temporary_files_on_interrupt();
  platform::prepare_command();
  merge(LOGO_HEADER_FILE, LOGO_IMAGE_FILE);
  print(stdout, messages::kEndOfNotices);
  return 0;
}
