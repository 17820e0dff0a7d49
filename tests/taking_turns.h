// Two programs at once on one directory, where the later waits for the
// earlier: the first is stopped halfway (a SIGSTOP fault of the preload),
// the second starts, says that it waits, and both end once the first goes
// on. Linux only.
#ifndef PARSE_LOGO_BIN_TESTS_TAKING_TURNS_H
#define PARSE_LOGO_BIN_TESTS_TAKING_TURNS_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "gate.h"
#include "tool_runner.h"

namespace parse_logo_bin::testing {

// The name of the user `uid`, or its number where it has none.
inline std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

// What a run says once it has waited about a second for the lock on `name`
// that process `holder` of user `uid` holds.
inline std::string waiting_for(const std::string& name, long holder,
                               uid_t uid) {
  return "I'm waiting for the lock on \"" + name + "\", which process " +
         std::to_string(holder) + " of user " + user_name(uid) + " holds\r\n";
}

// Whether process `waiter` waits inside the system for an flock:
// /proc/locks shows a waiter's line ("->") of its own.
inline bool waits_for_a_lock(long waiter) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, type, kind, mode;
    long pid = 0;
    if (words >> number >> arrow >> type >> kind >> mode >> pid &&
        arrow == "->" && type == "FLOCK" && pid == waiter)
      return true;
  }
  return false;
}

// Waits until `run` waits for an flock; false if it ended first.
inline bool wait_until_it_waits_for_a_lock(const Process& run) {
  return wait_until(run, [&run] { return waits_for_a_lock(run.id()); });
}

// A program to run, and how it must end.
struct Turn {
  std::string program;
  RunOptions options;
  Outcome ends;
};

// Starts `first`, whose options stop it halfway, and once it has stopped,
// `second`: that one says once that it waits for the lock on `lock` held
// by the first (of user `uid`), and waits; then the first goes on, and
// each ends as expected, the second's standard error beginning with that
// line. The caller compares the files.
inline void expect_turns(ScratchDir& dir, const Turn& first, Turn second,
                         const std::string& lock, uid_t uid) {
  Process held = dir.start(first.program, first.options);
  ASSERT_TRUE(held.wait_until_stopped());
  Process waiting = dir.start(second.program, second.options);
  const std::string line = waiting_for(lock, held.id(), uid);
  EXPECT_EQ(waiting.read_error_line(), line);
  EXPECT_FALSE(waiting.has_ended());
  held.signal(SIGCONT);
  EXPECT_EQ(held.wait(), first.ends);
  second.ends.err.insert(0, line);
  EXPECT_EQ(waiting.wait(), second.ends);
}

}  // namespace parse_logo_bin::testing

#endif  // PARSE_LOGO_BIN_TESTS_TAKING_TURNS_H
