// Running programs on POSIX systems: fork and exec, pipes, signals, and
// tmpfs mounts in a private mount namespace.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tool_runner.h"

extern char** environ;

namespace parse_logo_bin::testing {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Drains both pipes together, so that neither can fill up and stall the
// child. Returns false if `deadline` passed first.
bool collect(int out_fd, int err_fd, std::string* out, std::string* err,
             std::chrono::steady_clock::time_point deadline) {
  pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// The emulator that runs the programs under test where they are another
// system's (a cross build: qemu-user and its options), or nothing.
std::vector<std::string> emulator() {
#ifdef TARGET_EMULATOR
  return {TARGET_EMULATOR};
#else
  return {};
#endif
}

// The environment of a run: this process's, and the faults of `options`.
// The preload goes into it as LD_PRELOAD unless `preload` is empty (it
// reaches the program another way).
std::vector<std::string> environment_for(const RunOptions& options,
                                         const std::string& preload,
                                         const std::string& report) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) env.push_back(*entry);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan ? std::string(asan) + ":" : "";
  for (std::size_t i = 0; i < options.faults.size(); ++i) {
    const Fault& fault = options.faults[i];
    const std::string prefix = "FAULT" + std::to_string(i) + "_";
    if (i == 0 && !preload.empty()) {
      env.push_back("LD_PRELOAD=" + preload);
      // The preload comes before the sanitizer runtime, which is fine here.
      asan_options += "verify_asan_link_order=0";
    }
    if (i == 0) env.push_back("FAULT_REPORT=" + report);
    env.push_back(prefix + "CALL=" + fault.call);
    env.push_back(prefix + "PATH=" + fault.path);
    env.push_back(prefix + "SKIP=" + std::to_string(fault.skip));
    env.push_back(prefix + "ERRNO=" + fault.error);
    if (fault.signal != 0)
      env.push_back(prefix + "SIGNAL=" + std::to_string(fault.signal));
    if (!fault.hold.empty()) env.push_back(prefix + "HOLD=" + fault.hold);
    if (!fault.after.empty()) env.push_back(prefix + "AFTER=" + fault.after);
    if (fault.from_offset >= 0)
      env.push_back(prefix + "FROM=" + std::to_string(fault.from_offset));
  }
  if (!asan_options.empty()) env.push_back("ASAN_OPTIONS=" + asan_options);
  return env;
}

// The command that runs what follows it as `user`.
std::vector<std::string> setpriv_for(const User& user) {
  std::vector<std::string> argv{"setpriv",
                                "--reuid=" + std::to_string(user.uid),
                                "--regid=" + std::to_string(user.gid)};
  if (user.groups.empty()) {
    argv.push_back("--clear-groups");
  } else {
    std::string groups = "--groups=";
    for (const unsigned& group : user.groups)
      groups +=
          (&group == &user.groups.front() ? "" : ",") + std::to_string(group);
    argv.push_back(groups);
  }
  argv.push_back("--");
  return argv;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "logo-test-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  base_ = pattern;
  work_ = base_ + "/work";
  fs::create_directory(work_);
}

ScratchDir::~ScratchDir() {
  if (mounted_) umount2(work_.c_str(), MNT_DETACH);
  std::error_code ignored;
  // Give back the permissions a test took away, so everything can go.
  for (auto it = fs::recursive_directory_iterator(base_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  fs::remove_all(base_, ignored);
}

bool ScratchDir::mount_tmpfs(const std::string& size) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  std::string options = "size=" + size;
  mounted_ = mount("tmpfs", work_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  return mounted_;
}

Process ScratchDir::start(const std::string& program,
                          const RunOptions& options) {
  std::string executable = program;
  bool drop_privileges =
      (options.unprivileged || options.user) && geteuid() == 0;
  if (drop_privileges) {
    // The unprivileged user gets its own copy of the program, in a directory
    // it can reach whatever the build directory's permissions are.
    executable = base_ + "/" + fs::path(program).filename().string();
    // Once: a second run may start while the first still runs the copy.
    if (!fs::exists(executable)) fs::copy_file(program, executable);
    fs::permissions(base_, fs::perms(0755));
  }
  std::string preload = FAULT_INJECTION_LIBRARY;
  if (drop_privileges && !options.faults.empty()) {
    // The preload too: the build directory may be out of its reach.
    std::string copy = base_ + "/" + fs::path(preload).filename().string();
    if (!fs::exists(copy)) fs::copy_file(preload, copy);
    preload = copy;
  }
  std::vector<std::string> argv = emulator();
  if (!argv.empty() && !options.faults.empty()) {
    // qemu-user's -E gives the variable to the emulated program alone: the
    // system's own loader (qemu's, setpriv's) never sees the target's
    // preload, and says nothing about it on standard error.
    argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
    preload.clear();
  }
  argv.push_back(executable);
  if (drop_privileges) {
    std::vector<std::string> setpriv =
        setpriv_for(options.user.value_or(kNobodyUser));
    argv.insert(argv.begin(), setpriv.begin(), setpriv.end());
  }
  argv.insert(argv.begin(), options.launcher.begin(), options.launcher.end());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // A new report for each run, which any user may append to.
  const std::string report = base_ + "/strikes-" + std::to_string(++runs_);
  if (!options.faults.empty()) {
    int fd =
        open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0) fail("create " + report);
    close(fd);
  }
  std::vector<std::string> env = environment_for(options, preload, report);
  std::vector<char*> argv_pointers = pointers_to(argv);
  std::vector<char*> env_pointers = pointers_to(env);

  int out_pipe[2], err_pipe[2], broken_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    fail("pipe");
  if (options.broken_stdout) {
    if (pipe2(broken_pipe, O_CLOEXEC) != 0) fail("pipe");
    close(broken_pipe[0]);  // nobody will read it
  }
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // A process group of its own, as a shell's job gets: a run stopped
    // halfway is then sent SIGHUP only when this program ends, and never
    // because some other process of the tests' group has ended (the kernel
    // hangs up a group that loses its last parent outside it while one of
    // its members is stopped).
    setpgid(0, 0);
    dup2(options.broken_stdout ? broken_pipe[1] : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : options.closed_descriptors) close(fd);
    const std::string run_in = options.subdirectory.empty()
                                   ? work_
                                   : work_ + "/" + options.subdirectory;
    if (chdir(run_in.c_str()) != 0) _exit(126);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (int signal_number : options.ignored_signals)
      signal(signal_number, SIG_IGN);
    execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.broken_stdout) close(broken_pipe[1]);
  Process process(pid, out_pipe[0], err_pipe[0], options.timeout_seconds);
  if (!options.faults.empty())
    process.report_strikes_to(report, options.faults);
  return process;
}

Process::~Process() {
  if (process_ < 0) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  kill(static_cast<pid_t>(process_), SIGCONT);
  cut_short_ = true;  // by its test, which failed or is done with it
  wait();
}

void Process::signal(int signal_number) const {
  kill(static_cast<pid_t>(process_), signal_number);
}

bool Process::wait_until_stopped() const {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(process_), &info,
               WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0)
      return false;
    if (info.si_pid == process_) return info.si_code == CLD_STOPPED;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

long Process::id() const { return static_cast<long>(process_); }

bool Process::has_ended() const {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(process_), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == process_;
}

std::string Process::read_error_line() {
  const std::size_t start = err_read_.size();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  pollfd fd = {static_cast<int>(err_), POLLIN, 0};
  while (err_read_.size() == start || err_read_.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte;
    ssize_t count = read(fd.fd, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // the end: wait() sees it again
    err_read_ += byte;
  }
  return err_read_.substr(start);
}

Outcome Process::wait() {
  Outcome outcome;
  outcome.err = std::move(err_read_);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  int out_fd = static_cast<int>(out_), err_fd = static_cast<int>(err_);
  if (!collect(out_fd, err_fd, &outcome.out, &outcome.err, deadline)) {
    outcome.timed_out = true;
    kill(static_cast<pid_t>(process_), SIGKILL);
    close(out_fd);
    close(err_fd);
  }
  int status;
  while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  process_ = -1;
  outcome.strikes = strikes();
  for (std::size_t i = 0; i < faults_.size() && !cut_short_; ++i) {
    const Fault& fault = faults_[i];
    if (outcome.strikes[i] > 1 || (outcome.strikes[i] == 0 && !fault.may_miss))
      ADD_FAILURE() << "the fault {" << fault.call << ", " << fault.path
                    << ", skip " << fault.skip
                    << (fault.after.empty() ? "" : ", after " + fault.after)
                    << (fault.from_offset < 0
                            ? ""
                            : ", from " + std::to_string(fault.from_offset))
                    << "} struck " << outcome.strikes[i] << " times, not once";
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

bool make_fifo(const std::string& path) {
  return mkfifo(path.c_str(), 0666) == 0;
}

bool make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address),
                               sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

int run_as(const User& user, const std::string& command) {
  if (geteuid() != 0 || std::system("command -v setpriv > /dev/null") != 0)
    return -1;
  std::string line;
  for (const std::string& word : setpriv_for(user)) line += word + " ";
  std::string quoted = "'";
  for (char c : command)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  int status = std::system((line + "sh -c " + quoted + "'").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace parse_logo_bin::testing
