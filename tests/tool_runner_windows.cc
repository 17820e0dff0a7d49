// Running programs on Windows (under wine in CI): CreateProcessW with pipes,
// drained by two threads.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace fs = std::filesystem;
namespace {

// Appends GetLastError() to the message, so it must be called straight after the failing call,
// before any other call can overwrite the error code.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": error " +
                           std::to_string(::GetLastError()));
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// An argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    // A run of backslashes is held back until the next character shows whether it needs escaping.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes a\\\"b,
    // while backslashes before any other character stay as they are.
    result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(2 * backslashes, L'\\');
  return result + L"\"";
}

// Exit codes that no program under test gives: the runner's own ends of a
// process, at its timeout and by signal(), plus the signal's number.
constexpr DWORD kTimedOut = 0xDEAD;
// signal(n) ends the process with kSignalled + n; wait() maps codes in (kSignalled, kSignalled +
// 64] back to that signal.
constexpr DWORD kSignalled = 0xDEAD0000;

// Stops when ReadFile fails or reads nothing, which happens once every write end of the pipe is
// closed.
void drain(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD count;
  while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
    sink->append(buffer, count);
}

}  // namespace

// A random number plus the process id keeps concurrent runs from sharing a directory.
ScratchDir::ScratchDir() {
  std::random_device random;
  base_ = (fs::temp_directory_path() /
           ("logo-test-" + std::to_string(random()) + "-" +
            std::to_string(::GetCurrentProcessId())))
              .string();
  work_ = base_ + "/work";
  fs::create_directories(work_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

// Unsupported here; false tells the caller no tmpfs was mounted.
bool ScratchDir::mount_tmpfs(const std::string&) { return false; }

Process ScratchDir::start(const std::string& program,
                          const RunOptions& options) {
  // Options that have no Windows counterpart are refused outright rather than ignored.
  if (!options.faults.empty() || options.unprivileged || options.user ||
      options.file_size_limit || options.umask >= 0 ||
      !options.ignored_signals.empty() || !options.closed_descriptors.empty())
    throw std::logic_error("this run needs Linux; skip the test");
  std::wstring command_line = quoted(fs::path(program).wstring());
  for (const std::string& arg : options.args)
    command_line += L" " + quoted(fs::path(arg).wstring());

  // The pipes are inheritable so the child receives the write ends, and the read ends are then
  // made non-inheritable so that only this process holds them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !::CreatePipe(&err_read, &err_write, &inherit, 0))
    fail("CreatePipe");
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION created{};
  std::wstring directory = (fs::path(work_) / options.subdirectory).wstring();
  // CreateProcessW needs a writable command line, hence data(). After it succeeds, this process
  // closes its own copies of the write ends, so the drains reach end of file when the child exits.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, directory.c_str(), &startup, &created))
    fail("CreateProcessW");
  ::CloseHandle(created.hThread);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  return Process(reinterpret_cast<std::intptr_t>(created.hProcess),
                 reinterpret_cast<std::intptr_t>(out_read),
                 reinterpret_cast<std::intptr_t>(err_read),
                 options.timeout_seconds);
}

// A Process that was never waited on is terminated and then reaped; process_ == -1 marks one that
// wait() already closed.
Process::~Process() {
  if (process_ == -1) return;
  ::TerminateProcess(handle_of(process_), kTimedOut);
  wait();
}

void Process::signal(int signal_number) const {
  ::TerminateProcess(handle_of(process_),
                     kSignalled + static_cast<DWORD>(signal_number));
}

bool Process::wait_until_stopped() const { return false; }  // no SIGSTOP

long Process::id() const {
  return static_cast<long>(::GetProcessId(handle_of(process_)));
}

bool Process::has_ended() const {
  return ::WaitForSingleObject(handle_of(process_), 0) == WAIT_OBJECT_0;
}

std::string Process::read_error_line() {
  // Reads one byte at a time so that nothing past the newline is consumed; wait() later puts these
  // bytes back in front of the drained stderr.
  const std::size_t start = err_read_.size();
  char byte;
  DWORD count;
  while ((err_read_.size() == start || err_read_.back() != '\n') &&
         ::ReadFile(handle_of(err_), &byte, 1, &count, nullptr) && count == 1)
    err_read_ += byte;
  return err_read_.substr(start);
}

Outcome Process::wait() {
  Outcome outcome;
  // Both pipes are drained at once so the child cannot block on a full pipe while this thread
  // waits for it.
  std::thread out_reader(drain, handle_of(out_), &outcome.out);
  std::thread err_reader(drain, handle_of(err_), &outcome.err);
  // Seconds to milliseconds: 10 becomes 10000.
  DWORD timeout = static_cast<DWORD>(timeout_seconds_) * 1000;
  if (::WaitForSingleObject(handle_of(process_), timeout) != WAIT_OBJECT_0) {
    outcome.timed_out = true;
    ::TerminateProcess(handle_of(process_), kTimedOut);
  }
  ::WaitForSingleObject(handle_of(process_), INFINITE);
  // The threads finish once the child's write ends close, after the process has ended.
  out_reader.join();
  err_reader.join();
  outcome.err.insert(0, err_read_);
  ::CloseHandle(handle_of(out_));
  ::CloseHandle(handle_of(err_));
  // If the exit status cannot be read, the code stays kTimedOut.
  DWORD code = kTimedOut;
  if (!::GetExitCodeProcess(handle_of(process_), &code))
    outcome.timed_out = true;  // no status to compare
  ::CloseHandle(handle_of(std::exchange(process_, -1)));
  // For example, signal(9) gives 0xDEAD0009, which is read as signal 9; kTimedOut (0xDEAD) falls
  // below the range and becomes the exit code.
  if (code > kSignalled && code <= kSignalled + 64) {
    outcome.signal = static_cast<int>(code - kSignalled);
  } else {
    outcome.exit_code = static_cast<int>(code);
  }
  return outcome;
}

// Stubs that report the feature as unavailable on this platform.
bool make_fifo(const std::string&) { return false; }
bool make_socket(const std::string&) { return false; }

int run_as(const User&, const std::string&) { return -1; }

}  // namespace parse_logo_bin::testing
