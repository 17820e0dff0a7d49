// What a command's process needs of its standard streams and signals.
#ifndef PARSE_LOGO_BIN_PLATFORM_CONSOLE_H
#define PARSE_LOGO_BIN_PLATFORM_CONSOLE_H

namespace parse_logo_bin::platform {

// Readies a command's process, at its start. The standard streams: any of
// them that the process started without is opened onto the null device, so
// that the files the process opens never take their places; where the C
// library translates line ends (Windows), standard output and error are put
// in binary mode, so that "\r\n" is written as it is. The signals that
// would end the process in the middle of its work for a write alone are
// ignored, so that the write fails and the command reports what it did:
// SIGPIPE (standard output read by a program that has ended) and SIGXFSZ
// (a file size limit). A library leaves all of that to its host program.
void prepare_command();

// Puts standard output and error in binary mode where that means anything;
// print() calls it once, before its first line, for the programs that call
// the exiting functions without prepare_command().
void use_binary_standard_output();

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_CONSOLE_H
