// A FIFO at which the fault preload holds a call of a program under test
// (Fault::hold), and a wait for a point that a run reaches. POSIX only.
#ifndef PARSE_LOGO_BIN_TESTS_GATE_H
#define PARSE_LOGO_BIN_TESTS_GATE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "tool_runner.h"

namespace parse_logo_bin::testing {

// How long a run may take to reach a point, at most: a run's own timeout.
inline constexpr auto kPatience = std::chrono::seconds(60);

// Waits until `reached()` is true; false if `run` ended first, or it never
// was.
template <typename Reached>
bool wait_until(const Process& run, Reached reached) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) return true;
    if (run.has_ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A FIFO at which the preload holds a call (Fault::hold), in its thread
// alone, until the test lets it go.
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) {
    EXPECT_TRUE(make_fifo(path_)) << path_;
  }
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const std::string& path() const { return path_; }

  // Whether the call held here is reached: the FIFO opens for writing only
  // once the call has it open for reading.
  bool reached() {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }
  // Waits until `run` reaches the call held here.
  bool reached_by(const Process& run) {
    return wait_until(run, [this] { return reached(); });
  }

  // Lets the held call go on: it reads the end of the FIFO.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_GATE_H
