// A setting of the kernel's, set for one test and put back. Linux only.
#ifndef PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H
#define PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tool_runner.h"

namespace parse_logo_bin::testing {

// A setting under /proc/sys/fs (protected_hardlinks, lease-break-time...)
// for as long as it lives, then put back. The setting is the machine's:
// tests that run at once (ctest --parallel) take turns on it, through a
// lock held as long as this lives.
class KernelSetting {
 public:
  KernelSetting(const std::string& name, const std::string& value)
      : path_("/proc/sys/fs/" + name),
        turn_(::open(("/tmp/parse_logo_bin-tests-" + name + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (turn_ >= 0) ::flock(turn_, LOCK_EX);
    if (std::filesystem::exists(path_)) saved_ = read_file(path_);
    set_ = !saved_.empty() && write(value);
  }
  ~KernelSetting() {
    if (set_) write(saved_);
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
  std::string path_, saved_;
  int turn_;
  bool set_ = false;
};

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_KERNEL_SETTING_H
