// The exiting functions' steps of the split, for the tool's main: it keeps
// the header file that the first step wrote, locked, through the second,
// and has it removed if the second fails. Their messages and statuses are
// those of create_logo_header_file() and remove_header_info_from_file().
#ifndef PARSE_LOGO_BIN_EXITING_FUNCTIONS_H
#define PARSE_LOGO_BIN_EXITING_FUNCTIONS_H

#include "core.h"

namespace parse_logo_bin {

// create_logo_header_file(), returning the header file written.
WrittenHeader write_header_or_exit(const char* image_file,
                                   const char* header_file);

// remove_header_info_from_file(); with `header`, only the image whose
// header it holds is cut, and on a failure before the image holds its
// body, `header` is removed too where this run created it.
void cut_header_or_exit(const char* file, WrittenHeader* header);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_EXITING_FUNCTIONS_H
