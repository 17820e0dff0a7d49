// A setting of the kernel's, set for one test and put back. Linux only.
#ifndef PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H
#define PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tool_runner.h"

namespace parse_logo_bin::testing {

// A setting under /proc/sys/fs (protected_hardlinks, lease-break-time...)
// for as long as it lives, then put back. The setting is the machine's:
// tests that run at once (ctest --parallel) take turns on it, through a
// lock held as long as this lives. The lock's file keeps the value to put
// back while the setting is changed, so that a test killed meanwhile (a
// timeout) leaves it for the next one to put back, not to take for the
// machine's own.
class KernelSetting {
 public:
  KernelSetting(const std::string& name, const std::string& value)
      : path_("/proc/sys/fs/" + name),
        turn_path_("/tmp/parse_logo_bin-tests-" + name + ".lock"),
        turn_(::open(turn_path_.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    // Only a file of this user's own, never one another user put there to
    // choose the value put back.
    struct stat turn;
    if (turn_ < 0 || ::fstat(turn_, &turn) != 0 || !S_ISREG(turn.st_mode) ||
        turn.st_uid != ::geteuid() || ::flock(turn_, LOCK_EX) != 0)
      return;
    saved_ = kept();  // left by a test killed meanwhile
    if (saved_.empty() && std::filesystem::exists(path_))
      saved_ = read_file(path_);
    set_ = !saved_.empty() && keep(saved_) && write(value);
  }
  ~KernelSetting() {
    if (set_ && write(saved_)) keep("");
    if (turn_ >= 0) ::close(turn_);  // lets the next test have its turn
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set() const { return set_; }

 private:
  bool write(const std::string& value) {
    std::FILE* file = std::fopen(path_.c_str(), "w");
    if (!file) return false;
    bool written = std::fputs(value.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
  }
  // The value to put back that the lock's file keeps, if any.
  std::string kept() const {
    char buffer[64];
    ssize_t count = ::pread(turn_, buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count))
                     : std::string();
  }
  // Keeps `value` in the lock's file, as the value to put back.
  bool keep(const std::string& value) {
    return ::ftruncate(turn_, 0) == 0 &&
           ::pwrite(turn_, value.data(), value.size(), 0) ==
               static_cast<ssize_t>(value.size());
  }
  std::string path_, turn_path_, saved_;
  int turn_;
  bool set_ = false;
};

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H
