// Calls split_image() on its two arguments, the image and the header file,
// so that tests can run the library's split as a process: exit status 0, or
// 1 with what() on standard error; a file that lacks some of its
// permissions, on standard error too.
#include <cstdio>

#include "parse_logo_bin.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: split_files IMAGE HEADER\n");
    return 2;
  }
  try {
    parse_logo_bin::split_image(
        argv[1], argv[2], [](const parse_logo_bin::PermissionsNotGiven& file) {
          std::fprintf(stderr, "not given \"%s\": %s\n",
                       file.file.string().c_str(), file.code.message().c_str());
        });
  } catch (const parse_logo_bin::Error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
