// Every text the tool and the exiting functions print, in one place. Scripts
// and people compare them byte for byte, carriage returns included: change
// none of them lightly.
//
// Most messages go to standard error and end in "\r\n". The odd ones, which
// callers rely on as they are, are marked.
#ifndef PARSE_LOGO_BIN_MESSAGES_H
#define PARSE_LOGO_BIN_MESSAGES_H

namespace parse_logo_bin::messages {

// The tool's two progress lines, on standard output; each is printed with a
// newline after its carriage return.
inline constexpr char kBegin[] = "begin create logo header file\r";
inline constexpr char kEnd[] = "End create logo header file\r";

// merge's notice before it copies each input, on standard output: the index
// (0 or 1) and the name, with no line end at all, so that both notices and
// whatever follows run together on one line.
inline constexpr char kMergeNotice[] = "merge file%d_name:%s";

// rebuild_logo_image ends the line of merge's notices with it.
inline constexpr char kEndOfNotices[] = "\n";

// An input (the image, or the file of the failed step) cannot be opened.
inline constexpr char kCannotOpen[] = "I couldn't open the file \"%s\"\r\n";

// A file that is written (the header file, merge's "logo_temp.bin") cannot
// be opened. Odd: it ends in "\n" alone.
inline constexpr char kCannotOpenOutput[] = "I couldn't open the file \"%s\"\n";

// remove_header_info_from_file() cannot open the image or create
// "logo_temp.bin". Odd: on standard output, and names no file.
inline constexpr char kOpenFailure[] = "Open the file failure...\r\n";

// merge() cannot open an input. Odd: on standard output.
inline constexpr char kMergeCannotOpen[] = "fopen %s failed\r\n";

// A failed read, write or replacement, with the system's reason.
inline constexpr char kCannotRead[] = "I couldn't read the file \"%s\": %s\r\n";
inline constexpr char kCannotWrite[] =
    "I couldn't write the file \"%s\": %s\r\n";
inline constexpr char kCannotReplace[] =
    "I couldn't replace the file \"%s\": %s\r\n";

// merge()'s result is in place, but its first file is still there. merge()
// returns normally after it. Also said of "logo_temp.bin" after another
// failure, when it could not be removed either.
inline constexpr char kCannotRemove[] =
    "I couldn't remove the file \"%s\": %s\r\n";

// The operation is done (the image holds its body, or merge's result is in
// place), but the flush that makes that survive a power cut failed. The
// function returns normally after it: running it again would cut the image
// again, or put the header in twice.
inline constexpr char kNotFlushed[] =
    "The file \"%s\" now holds its new content, but I couldn't flush it to "
    "disk: %s\r\n";

// The file (a header file written, or one replaced) is in place, but could
// not get all of the owner, group, bits and access list meant for it; it is
// never wider than meant. The run goes on.
inline constexpr char kPermissionsNotGiven[] =
    "The file \"%s\" now holds its new content, but I couldn't give it all "
    "the owner, group, permission bits and access list meant for it: "
    "%s\r\n";

// The refusals, before any file changes.
inline constexpr char kTooShort[] =
    "The file \"%s\" is shorter than its %zu-byte header\r\n";
inline constexpr char kNotRegular[] =
    "The file \"%s\" is not a regular file\r\n";
inline constexpr char kSameFile[] =
    "The files \"%s\" and \"%s\" are the same file\r\n";
inline constexpr char kTemporaryName[] =
    "The file \"%s\" has the name of the temporary file\r\n";
inline constexpr char kUntrustedLink[] =
    "The file \"%s\" is a symbolic link of another user: I don't follow "
    "it\r\n";
inline constexpr char kLinkInSharedDirectory[] =
    "The file \"%s\" is a symbolic link in a directory that other users can "
    "change: I don't follow it\r\n";
inline constexpr char kHeaderOfAnotherUser[] =
    "The file \"%s\" is another user's: I don't write it\r\n";
inline constexpr char kUntrustedHardLink[] =
    "The file \"%s\" has more than one name, and another user could have "
    "made one: I don't write it\r\n";
inline constexpr char kReadableByMoreUsers[] =
    "The file \"%s\" can be read by users who cannot read the image: I don't "
    "write it\r\n";
inline constexpr char kFirstFilePlacedByOthers[] =
    "The file \"%s\" could have been put there by another user, and users "
    "who cannot read it could read the merged file: I don't merge it\r\n";
inline constexpr char kSecondFilePlacedByOthers[] =
    "The file \"%s\" could have been put there by another user, and users "
    "who cannot read \"%s\" could read the merged file: I don't merge "
    "them\r\n";
inline constexpr char kImageReplaced[] =
    "The file \"%s\" was replaced since its header was read: I leave it as "
    "it is\r\n";
inline constexpr char kTemporaryOfAnotherUser[] =
    "The file \"%s\" is another user's, and may be in use by that user's "
    "run: I leave it as it is\r\n";
inline constexpr char kTemporaryShutToItsOwner[] =
    "The file \"%s\" cannot be read by its owner, and may be in use by "
    "another run: I leave it as it is\r\n";
inline constexpr char kTemporaryInTheWay[] =
    "The file \"%s\" is not a regular file: it stands in the way of the "
    "temporary file, and I leave it as it is\r\n";

// The run has waited about a second for a lock that another process holds
// on NAME (a directory, or a file), said once per wait; it goes on when the
// lock is let go. The process and its user where the system tells, else
// the second.
inline constexpr char kWaitingForLock[] =
    "I'm waiting for the lock on \"%s\", which process %ld of user %s "
    "holds\r\n";
inline constexpr char kWaitingForLockOfAnother[] =
    "I'm waiting for the lock on \"%s\", which another process holds\r\n";

}  // namespace parse_logo_bin::messages

#endif  // PARSE_LOGO_BIN_MESSAGES_H
