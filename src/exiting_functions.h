// The exiting functions' parts of the split, for the tool's main: it keeps
// the header file that the first part wrote, locked, through the second,
// and has it removed if the second fails. Their messages and statuses are
// those of create_logo_header_file() and remove_header_info_from_file().
#ifndef PARSE_LOGO_BIN_EXITING_FUNCTIONS_H
#define PARSE_LOGO_BIN_EXITING_FUNCTIONS_H

#include "operations.h"

namespace parse_logo_bin {

// create_logo_header_file(), returning the header file written, under
// `lock`, on the image's directory.
WrittenHeader create_header_file_or_exit(const char* image_file,
                                         const char* header_file,
                                         const DirectoryLockHolder& lock);

// remove_header_info_from_file(), under `lock`, on the image's directory;
// with `header`, only the image whose header it holds is cut, and on a
// failure before the image holds its body, `header` is removed too where
// this run created it.
void remove_header_info_or_exit(const char* file, WrittenHeader* header,
                                const DirectoryLockHolder& lock);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_EXITING_FUNCTIONS_H
