// join_logo_image: run in the directory where a split left the header file
// and the body, joins them back into the whole image, as rebuild_logo_image
// does. merge() is one of the tool's own steps: it prints its notices, and
// on a failure its message, and then ends the process with status 1.
#include <cstdio>
#include <parse_logo_bin.hpp>

int main() {
  using namespace parse_logo_bin;
  // Ctrl+C in the middle of the copy leaves no logo_temp.bin behind.
  remove_temporary_files_on_interrupt();
  merge(LOGO_HEADER_FILE, LOGO_IMAGE_FILE);
  std::putchar('\n');  // the notices end with no line end of their own
  return 0;
}
