/*
 * Holds the test helpers that work the same on every platform: comparing and printing run
 * outcomes, counting fault strikes, snapshotting and comparing directories, and reading, writing
 * and generating file contents. start() hands a report path and the faults to a Process through
 * report_strikes_to(). wait() then counts the lines of that report with strikes() into
 * Outcome::strikes, which struck() and all_struck() check. File errors become std::runtime_error
 * carrying the errno text.
 */
#include "tool_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace parse_logo_bin::testing {
namespace fs = std::filesystem;
namespace {

// Reads errno only when called, so it must come straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// A timed-out outcome equals nothing, itself included, so a hang never matches an expected status;
// strikes are left out of the comparison.
bool Outcome::operator==(const Outcome& other) const {
  return !timed_out && !other.timed_out && out == other.out &&
         err == other.err && exit_code == other.exit_code &&
         signal == other.signal;
}

void PrintTo(const Outcome& outcome, std::ostream* os) {
  // Escapes CR, LF and quotes so that the "\r\n" ends of progress lines show up in failure
  // messages.
  auto quoted = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '\r')
        q += "\\r";
      else if (c == '\n')
        q += "\\n";
      else if (c == '"')
        q += "\\\"";
      else
        q += c;
    }
    return q + "\"";
  };
  *os << "{stdout " << quoted(outcome.out) << ", stderr "
      << quoted(outcome.err);
  // Checked before the signal, since a run killed at its timeout also ends by SIGKILL.
  if (outcome.timed_out)
    *os << ", killed at its timeout";
  else if (outcome.signal != 0)
    *os << ", killed by signal " << outcome.signal;
  else
    *os << ", exit " << outcome.exit_code;
  *os << "}";
}

std::vector<int> Process::strikes() const {
  std::vector<int> counts(faults_.size(), 0);
  // No report when the run had no faults: the counts are then empty, as faults_ is.
  if (report_.empty()) return counts;
  std::ifstream in(report_);
  std::string line;
  // "N CALL PATH" for each strike of fault N.
  while (std::getline(in, line)) {
    const std::size_t index = std::strtoul(line.c_str(), nullptr, 10);
    // A line such as "1 write logo.bin" adds to counts[1]; an index past the run's faults is
    // ignored.
    if (index < counts.size()) ++counts[index];
  }
  return counts;
}

::testing::AssertionResult struck(const Outcome& outcome, std::size_t index) {
  if (index >= outcome.strikes.size())
    return ::testing::AssertionFailure()
           << "fault " << index << " was not given to the run";
  // Two strikes fail here as much as none do.
  if (outcome.strikes[index] != 1)
    return ::testing::AssertionFailure()
           << "fault " << index << " struck " << outcome.strikes[index]
           << " times, not once";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult all_struck(const Outcome& outcome) {
  for (std::size_t index = 0; index < outcome.strikes.size(); ++index) {
    ::testing::AssertionResult result = struck(outcome, index);
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

Outcome exited(int code, std::string out, std::string err) {
  // Strikes stay empty, which is harmless because == never compares them.
  return {std::move(out), std::move(err), code, 0, false, {}};
}

Outcome killed_by(int signal, std::string out, std::string err) {
  // Exit code -1 matches what wait() leaves when a signal ends the process.
  return {std::move(out), std::move(err), -1, signal, false, {}};
}

Snapshot snapshot(const std::string& dir) {
  Snapshot entries;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(dir)) {
    // Relative names with forward slashes, such as "a/b.bin", so that the keys match on every
    // platform.
    std::string name = entry.path().lexically_relative(dir).generic_string();
    // Symlinks are tested first because is_directory() follows them: a link to a directory is
    // recorded as a link.
    if (entry.is_symlink())
      entries[name] =
          "<symlink to " + fs::read_symlink(entry.path()).string() + ">";
    else if (entry.is_directory())
      entries[name] = "<directory>";
    else if (!entry.is_regular_file())
      entries[name] = "<special file>";
    else
      entries[name] = read_file(entry.path().string());
  }
  return entries;
}

::testing::AssertionResult same_files(const Snapshot& actual,
                                      const Snapshot& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& [name, content] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      failure << name << " is missing; ";
    } else if (found->second != content) {
      auto mismatch = std::mismatch(content.begin(), content.end(),
                                    found->second.begin(), found->second.end());
      // The offset counts within the expected content; when one content is a prefix of the other,
      // it is the shorter length (10 against 12 gives 10).
      failure << name << " has " << found->second.size() << " bytes, not "
              << content.size() << ", first differing at offset "
              << (mismatch.first - content.begin()) << "; ";
    }
  }
  for (const auto& [name, content] : actual) {
    if (expected.count(name) == 0)
      failure << name << " (" << content.size() << " bytes) is extra; ";
  }
  return failure;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Write errors only set the stream state, so the flush result is what reveals them.
  if (!out.flush()) fail("write " + path);
}

std::string sample_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // A linear congruential generator. Only the top eight bits of each state become a byte, since
  // the low bits of such a generator cycle quickly.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace parse_logo_bin::testing
