// merge_files FIRST SECOND: calls merge() on two files, for the tests, as a
// program that ends on an interrupt would.
#include <cstdio>

#include "parse_logo_bin.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: merge_files FIRST SECOND\n");
    return 2;
  }
  // As a command would: its temporary file goes on an interrupt.
  parse_logo_bin::remove_temporary_files_on_interrupt();
  parse_logo_bin::merge(argv[1], argv[2]);
  return 0;
}
