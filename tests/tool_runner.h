// Runs the built programs in scratch directories and reads what they left.
#ifndef PARSE_LOGO_BIN_TESTS_TOOL_RUNNER_H
#define PARSE_LOGO_BIN_TESTS_TOOL_RUNNER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "parse_logo_bin.hpp"

// Skips the current test, saying why, where it needs what only Linux has
// here: the fault preload, tmpfs, setpriv, signals, FIFOs, symbolic links
// (wine has none), permission bits.
#ifdef __linux__
#define SKIP_UNLESS_LINUX(what) static_cast<void>(what)
#else
#define SKIP_UNLESS_LINUX(what) GTEST_SKIP() << "needs Linux: " << (what)
#endif

namespace parse_logo_bin::testing {

// What a finished process showed: both streams, and its exit status or the
// signal that ended it.
struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;
  // Killed by the runner at RunOptions::timeout_seconds: equal to no
  // outcome, so that a hang never passes for a status or a signal.
  bool timed_out = false;
  // How often each fault of the run's RunOptions::faults struck, by its
  // place there, as the preload reported (not compared by ==).
  std::vector<int> strikes;

  bool operator==(const Outcome& other) const;
};
void PrintTo(const Outcome& outcome, std::ostream* os);

// Whether the fault at `index` of the run's faults struck, once.
::testing::AssertionResult struck(const Outcome& outcome, std::size_t index);
// Whether each of them struck, once.
::testing::AssertionResult all_struck(const Outcome& outcome);

Outcome exited(int code, std::string out, std::string err = "");
Outcome killed_by(int signal, std::string out, std::string err = "");

// A fault for the preload built from fault_injection.c: the `skip`+1-th
// `call` on `path` fails with `error` ("SHORT": does half its work), or
// raises `signal`, or waits at the FIFO `hold` (in its thread alone) until
// the test lets it go, then fails with `error` if there is one.
struct Fault {
  std::string call;
  std::string path;
  int skip = 0;
  std::string error = "EIO";
  int signal = 0;
  std::string hold = "";
  // Where a test expects the call may not come (one of two ways a run may
  // take, a sweep past the last such call), or must not: else wait()
  // fails the test unless the fault struck once.
  bool may_miss = false;
  // Counts only the calls made once the program has made the call `after`,
  // "CALL PATH" (as "close logo_no_compressed_header.bin"): a fault placed
  // by an event, which a change in the order of the calls before it cannot
  // move onto another call.
  std::string after = "";
  // Counts only the reads and writes that start at or past this offset of
  // their file; -1: at any offset.
  std::int64_t from_offset = -1;
};

// A user other than root, by its numbers; it need not have a name.
struct User {
  unsigned uid;
  unsigned gid;
  std::vector<unsigned> groups;  // supplementary groups
};
inline const User kNobodyUser{65534, 65534, {}};

struct RunOptions {
  std::vector<std::string> args;
  // A program of this machine that starts the one under test, with its own
  // arguments, as `unshare --user --map-root-user` (POSIX): outside any
  // emulator that runs the program under test.
  std::vector<std::string> launcher;
  // Where in work() the program runs, if not there: "a" for work()/a.
  std::string subdirectory;
  // At most eight. Each strike is reported (Outcome::strikes), and wait()
  // fails the test where a fault never struck: it would test nothing.
  std::vector<Fault> faults;
  // Run as an unprivileged user when the tests run as root, so that file
  // permissions apply: nobody, or `user`.
  bool unprivileged = false;
  std::optional<User> user;
  std::optional<std::uint64_t> file_size_limit;  // in bytes
  int umask = -1;  // the program's umask; -1: this one's
  std::vector<int> ignored_signals;
  // Standard descriptors the program starts without, as after `2>&-`.
  std::vector<int> closed_descriptors;
  // Standard output is a pipe that nobody reads any more, as in
  // `program | true` once `true` has ended.
  bool broken_stdout = false;
  // A program still running after this long is killed (SIGKILL), so that a
  // hang fails the test instead of stalling it.
  int timeout_seconds = 60;
};

// A program started by ScratchDir::start(), running until wait().
class Process {
 public:
  // The process, and the read ends of the pipes of its standard output and
  // error: descriptors, or handles on Windows.
  Process(std::intptr_t process, std::intptr_t out, std::intptr_t err,
          int timeout_seconds)
      : process_(process),
        out_(out),
        err_(err),
        timeout_seconds_(timeout_seconds) {}
  Process(Process&& other) noexcept
      : process_(other.process_),
        out_(other.out_),
        err_(other.err_),
        timeout_seconds_(other.timeout_seconds_),
        err_read_(std::move(other.err_read_)),
        report_(std::move(other.report_)),
        faults_(std::move(other.faults_)) {
    other.process_ = -1;
  }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills and reaps a process not waited for

  // Sends the signal; on Windows, terminates the process whatever it is,
  // and wait() then reports it as ended by that signal, never as a status.
  void signal(int signal_number) const;
  // Whether it has ended (it stays waitable).
  bool has_ended() const;
  // The system's id of the process.
  long id() const;
  // Waits until the process has stopped itself (SIGSTOP from the preload);
  // false if it ended instead or did not stop within the timeout.
  bool wait_until_stopped() const;
  // Reads the next line of its standard error (up to its "\n"), waiting
  // for it; what came before the end of the stream or the timeout, if
  // those came first. wait() still counts it in Outcome::err.
  std::string read_error_line();
  // Collects both streams until the process ends, and its status.
  Outcome wait();

  // Where the preload reports the strikes of the run's `faults`, which
  // wait() expects each to strike once, unless it `may_miss`.
  void report_strikes_to(std::string path, std::vector<Fault> faults) {
    report_ = std::move(path);
    faults_ = std::move(faults);
  }
  // How often each fault has struck so far (one stopped at its fault has
  // reported it).
  std::vector<int> strikes() const;

 private:
  std::intptr_t process_;
  std::intptr_t out_, err_;
  int timeout_seconds_;
  std::string err_read_;  // by read_error_line()
  std::string report_;
  std::vector<Fault> faults_;
  bool cut_short_ = false;  // by the destructor
};

// A fresh directory under the system's temporary directory, removed with all
// it holds.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The working directory for the program under test; empty at first.
  const std::string& work() const { return work_; }
  std::string path(const std::string& name) const { return work_ + "/" + name; }

  // Mounts a tmpfs of `size` (as "1m") over work(), in a mount namespace of
  // this process's own so that nothing outside the test sees it. False if
  // the process may not do that; work() is unchanged then.
  bool mount_tmpfs(const std::string& size);

  // Runs `program` with work() as its working directory.
  Outcome run(const std::string& program, const RunOptions& options = {}) {
    return start(program, options).wait();
  }
  Process start(const std::string& program, const RunOptions& options = {});

 private:
  std::string base_;
  std::string work_;
  bool mounted_ = false;
  int runs_ = 0;
};

// Every entry of `dir` (recursively), by relative name: a file's content, or
// "<directory>", "<symlink to TARGET>" or "<special file>" (a FIFO, a
// device, a socket; never read).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::string& dir);

// Whether the files are the expected ones, byte for byte; a failure names
// the files that differ, with their sizes and the first offset where they
// differ, never their bytes (GoogleTest's diff of megabytes would take
// gigabytes).
::testing::AssertionResult same_files(const Snapshot& actual,
                                      const Snapshot& expected);

std::string read_file(const std::string& path);

// Runs the shell command `command` as `user` (through setpriv), as that user
// would type it, and returns its exit status; -1 where that cannot be done
// (not root, or no setpriv).
int run_as(const User& user, const std::string& command);

// Makes a FIFO, or a bound Unix socket, at `path`; false where the system
// has none (Windows).
bool make_fifo(const std::string& path);
bool make_socket(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The names and the progress lines, as the tests expect them.
inline const std::string kImage = LOGO_IMAGE_FILE;
inline const std::string kHeader = LOGO_HEADER_FILE;
inline const std::string kTemp = LOGO_TEMP_FILE;
inline const std::string kBegin = "begin create logo header file\r\n";
// Said of a directory (or another special file) named as the temporary
// file.
inline const std::string kTempInTheWay =
    "The file \"logo_temp.bin\" is not a regular file: it stands in the way "
    "of the temporary file, and I leave it as it is\r\n";
inline const std::string kEnd = "End create logo header file\r\n";

// The two files a completed split of `image` leaves.
inline Snapshot split_of(const std::string& image) {
  return {{kHeader, image.substr(0, LOGO_HEADER_SIZE)},
          {kImage, image.substr(LOGO_HEADER_SIZE)}};
}

// `size` bytes of repeatable, varied content, every byte value included.
std::string sample_bytes(std::size_t size, unsigned seed = 1);

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_TOOL_RUNNER_H
