// split_image() and merge_files() called in this process, as a long-running
// program calls them: a failure throws Error with the reason and the file,
// leaves the files as they were, and the program goes on: once the cause is
// gone, the same call succeeds.
#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parse_logo_bin.hpp"
#include "threaded_host/threaded_rounds.h"
#include "tool_runner.h"
#ifdef __linux__
#include "taking_turns.h"
#endif

namespace parse_logo_bin::testing {
namespace {
namespace fs = std::filesystem;

const std::string kImageContent = sample_bytes(1000);
const std::string kHeaderContent = kImageContent.substr(0, LOGO_HEADER_SIZE);
const std::string kBodyContent = kImageContent.substr(LOGO_HEADER_SIZE);

enum class Call { kSplit, kMerge };

struct Failure {
  const char* name;
  Call call;
  std::function<void(ScratchDir&)> prepare;
  std::function<void(ScratchDir&)> remove_cause;
  Error::Step step;
  std::error_code code;
  std::string file;  // in the scratch directory
  // A split that fails after its first step leaves a header file that was
  // there holding the new header (one that it created is removed), as the
  // tool does.
  bool header_written = false;
  const char* needs_linux = nullptr;  // what only Linux has here
};

void image(ScratchDir& dir) { write_file(dir.path(kImage), kImageContent); }
void remove(ScratchDir& dir, const std::string& name) {
  fs::remove_all(dir.path(name));
}

const Failure kFailures[] = {
    {"MissingImage", Call::kSplit, [](ScratchDir&) {}, image,
     Error::Step::kOpenInput,
     std::make_error_code(std::errc::no_such_file_or_directory), kImage},
    {"ImageShorterThanItsHeader", Call::kSplit,
     [](ScratchDir& dir) { write_file(dir.path(kImage), "short"); }, image,
     Error::Step::kCheck, Refusal::image_too_short, kImage},
    {"ImageIsAFifo", Call::kSplit,
     [](ScratchDir& dir) { make_fifo(dir.path(kImage)); },
     [](ScratchDir& dir) {
       remove(dir, kImage);
       image(dir);
     },
     Error::Step::kCheck, Refusal::not_a_regular_file, kImage, false, "FIFOs"},
    {"HeaderFileIsADirectory", Call::kSplit,
     [](ScratchDir& dir) {
       image(dir);
       fs::create_directory(dir.path(kHeader));
     },
     [](ScratchDir& dir) { remove(dir, kHeader); }, Error::Step::kOpenOutput,
     Refusal::not_a_regular_file, kHeader},
    {"TempFileCannotBeCreated", Call::kSplit,
     [](ScratchDir& dir) {
       image(dir);
       fs::create_directories(dir.path(kTemp + "/inside"));
     },
     [](ScratchDir& dir) { remove(dir, kTemp); }, Error::Step::kCheck,
     Refusal::temporary_file_in_the_way, kTemp},
    {"TempFileCannotBeCreatedBesideAHeaderFile", Call::kSplit,
     [](ScratchDir& dir) {
       image(dir);
       write_file(dir.path(kHeader), "an older header file");
       fs::create_directories(dir.path(kTemp + "/inside"));
     },
     [](ScratchDir& dir) { remove(dir, kTemp); }, Error::Step::kCheck,
     Refusal::temporary_file_in_the_way, kTemp, true},
    {"MissingHeaderFile", Call::kMerge,
     [](ScratchDir& dir) { write_file(dir.path(kImage), kBodyContent); },
     [](ScratchDir& dir) { write_file(dir.path(kHeader), kHeaderContent); },
     Error::Step::kOpenInput,
     std::make_error_code(std::errc::no_such_file_or_directory), kHeader},
    {"MissingBody", Call::kMerge,
     [](ScratchDir& dir) { write_file(dir.path(kHeader), kHeaderContent); },
     [](ScratchDir& dir) { write_file(dir.path(kImage), kBodyContent); },
     Error::Step::kOpenInput,
     std::make_error_code(std::errc::no_such_file_or_directory), kImage},
    {"ImageIsADirectory", Call::kSplit,
     [](ScratchDir& dir) { fs::create_directory(dir.path(kImage)); },
     [](ScratchDir& dir) {
       remove(dir, kImage);
       image(dir);
     },
     Error::Step::kOpenInput, Refusal::not_a_regular_file, kImage},
    {"HeaderFileToMergeIsADirectory", Call::kMerge,
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), kBodyContent);
       fs::create_directory(dir.path(kHeader));
     },
     [](ScratchDir& dir) {
       remove(dir, kHeader);
       write_file(dir.path(kHeader), kHeaderContent);
     },
     Error::Step::kOpenInput, Refusal::not_a_regular_file, kHeader},
    {"BodyToMergeIsADirectory", Call::kMerge,
     [](ScratchDir& dir) {
       write_file(dir.path(kHeader), kHeaderContent);
       fs::create_directory(dir.path(kImage));
     },
     [](ScratchDir& dir) {
       remove(dir, kImage);
       write_file(dir.path(kImage), kBodyContent);
     },
     Error::Step::kOpenInput, Refusal::not_a_regular_file, kImage},
    {"HeaderFileLinksToTheBody", Call::kMerge,
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), kBodyContent);
       fs::create_symlink(kImage, dir.path(kHeader));
     },
     [](ScratchDir& dir) {
       remove(dir, kHeader);
       write_file(dir.path(kHeader), kHeaderContent);
     },
     Error::Step::kCheck, Refusal::same_file, kImage, false, "symbolic links"},
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class LibraryFailureTest : public ::testing::TestWithParam<Failure> {
 protected:
  void call() {
    if (GetParam().call == Call::kSplit)
      split_image(dir.path(kImage), dir.path(kHeader));
    else
      merge_files(dir.path(kHeader), dir.path(kImage));
  }
  ScratchDir dir;
};

TEST_P(LibraryFailureTest, ThrowsThenWorksAgain) {
  const Failure& failure = GetParam();
  if (failure.needs_linux) SKIP_UNLESS_LINUX(failure.needs_linux);
  failure.prepare(dir);
  Snapshot expected = snapshot(dir.work());
  if (failure.header_written) expected[kHeader] = kHeaderContent;
  try {
    call();
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.step(), failure.step);
    EXPECT_EQ(error.code(), failure.code);
    EXPECT_EQ(error.file(), dir.path(failure.file));
    EXPECT_NE(std::string(error.what()).find(failure.file), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(failure.code.message()),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(snapshot(dir.work()), expected);

  failure.remove_cause(dir);
  ASSERT_NO_THROW(call());
  if (failure.call == Call::kSplit)
    EXPECT_EQ(snapshot(dir.work()),
              (Snapshot{{kImage, kBodyContent}, {kHeader, kHeaderContent}}));
  else
    EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kImage, kImageContent}}));
}

INSTANTIATE_TEST_SUITE_P(Failures, LibraryFailureTest,
                         ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

TEST(LibraryTest, SplitThenMergeGivesBackTheImage) {
  ScratchDir dir;
  const std::string content = sample_bytes(3 << 20);
  write_file(dir.path(kImage), content);
  split_image(dir.path(kImage), dir.path(kHeader));
  EXPECT_EQ(snapshot(dir.work()),
            (Snapshot{{kImage, content.substr(LOGO_HEADER_SIZE)},
                      {kHeader, content.substr(0, LOGO_HEADER_SIZE)}}));
  merge_files(dir.path(kHeader), dir.path(kImage));
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kImage, content}}));
}

// A write that fails halfway, from a file size limit on this process.
TEST(LibraryTest, FileSizeLimitThrowsAndKeepsBothInputs) {
#ifndef __linux__
  SKIP_UNLESS_LINUX("a file size limit");
#else
  ScratchDir dir;
  write_file(dir.path(kHeader), kHeaderContent);
  write_file(dir.path(kImage), sample_bytes(1 << 20));
  const Snapshot before = snapshot(dir.work());
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64 * 1024, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  try {
    merge_files(dir.path(kHeader), dir.path(kImage));
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.step(), Error::Step::kWrite);
    EXPECT_EQ(error.code(), std::errc::file_too_large);
    EXPECT_EQ(error.file(), dir.path(kTemp));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(snapshot(dir.work()), before);
  merge_files(dir.path(kHeader), dir.path(kImage));
  EXPECT_EQ(read_file(dir.path(kImage)), kHeaderContent + before.at(kImage));
#endif
}

TEST(LibraryTest, FullDiskThrowsAndKeepsTheImage) {
  ScratchDir dir;
  if (!dir.mount_tmpfs("1m"))
    GTEST_SKIP() << "needs the right to mount a tmpfs";
  const std::string content = sample_bytes(600 * 1024);
  write_file(dir.path(kImage), content);
  try {
    split_image(dir.path(kImage), dir.path(kHeader));
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.step(), Error::Step::kWrite);
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    EXPECT_EQ(error.file(), dir.path(kTemp));
  }
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kImage, content}}));
}

// Written through such a link, the header would be removed with the
// temporary file as a leftover.
TEST(LibraryTest, HeaderLinkingToTheTempFileOfAnotherDirectoryIsRefused) {
  SKIP_UNLESS_LINUX("symbolic links");
  ScratchDir dir;
  fs::create_directories(dir.path("images"));
  fs::create_directories(dir.path("headers"));
  write_file(dir.path("images/" + kImage), kImageContent);
  fs::create_symlink("../images/" + kTemp, dir.path("headers/" + kHeader));
  const Snapshot before = snapshot(dir.work());
  try {
    split_image(dir.path("images/" + kImage), dir.path("headers/" + kHeader));
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.step(), Error::Step::kCheck);
    EXPECT_EQ(error.code(), Refusal::temporary_file_name);
  }
  EXPECT_EQ(snapshot(dir.work()), before);
}

// The same, where the road to the image's directory climbs out of a
// directory reached through a link ("link/.."): the system climbs from
// where the link leads, not from where the link is, so the name is the
// temporary file's all the same, and is refused. Read as words, as
// "other", it would let the header be written into logo_temp.bin, which
// the second step removes as a leftover.
TEST(LibraryTest, HeaderLinkingToTheTempFileUpFromALinkIsRefused) {
  SKIP_UNLESS_LINUX("symbolic links");
  ScratchDir dir;
  fs::create_directories(dir.path("images/sub"));
  fs::create_directories(dir.path("headers"));
  fs::create_directories(dir.path("other"));
  write_file(dir.path("images/" + kImage), kImageContent);
  fs::create_directory_symlink("../images/sub", dir.path("other/up"));
  fs::create_symlink("../other/up/../" + kTemp, dir.path("headers/" + kHeader));
  const Snapshot before = snapshot(dir.work());
  try {
    split_image(dir.path("images/" + kImage), dir.path("headers/" + kHeader));
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.step(), Error::Step::kCheck);
    EXPECT_EQ(error.code(), Refusal::temporary_file_name);
  }
  EXPECT_TRUE(same_files(snapshot(dir.work()), before));
}

// Where names ignore case (Windows), LOGO_TEMP.BIN is the temporary file,
// and is refused as one; elsewhere it is a file like any other.
TEST(LibraryTest, TemporaryFileNameInCapitals) {
  ScratchDir dir;
  const std::string capitals = "LOGO_TEMP.BIN";
  write_file(dir.path(kImage), kImageContent);
  write_file(dir.path(capitals), kHeaderContent);
  const Snapshot before = snapshot(dir.work());
#ifdef _WIN32
  for (Call call : {Call::kSplit, Call::kMerge}) {
    try {
      if (call == Call::kSplit)
        split_image(dir.path(kImage), dir.path(capitals));
      else
        merge_files(dir.path(capitals), dir.path(kImage));
      ADD_FAILURE() << "no Error thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), Refusal::temporary_file_name);
    }
    EXPECT_EQ(snapshot(dir.work()), before);
  }
#else
  merge_files(dir.path(capitals), dir.path(kImage));
  EXPECT_EQ(snapshot(dir.work()),
            (Snapshot{{kImage, kHeaderContent + kImageContent}}));
#endif
}

#ifdef __linux__
// SIGINTs that the host's handler saw, in the thread that handled them.
thread_local volatile sig_atomic_t interrupts_seen = 0;
void count_interrupt(int) { interrupts_seen = interrupts_seen + 1; }

// The host's own: its SIGINT handler, and SIGUSR1 blocked in the thread
// that starts the workers, so in theirs too.
void set_up_as_a_host(sigset_t* mask) {
  struct sigaction own {};
  own.sa_handler = count_interrupt;
  sigemptyset(&own.sa_mask);
  sigaction(SIGINT, &own, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  pthread_sigmask(SIG_BLOCK, nullptr, mask);
}

// What a worker thread meets after an operation: its signal mask as the
// host made it, and, with `interrupt`, a SIGINT sent to it runs the host's
// handler at once, in that thread.
std::string as_the_host_left_it(const sigset_t& host_mask, bool interrupt) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    if (sigismember(&now, signal_number) !=
        sigismember(&host_mask, signal_number))
      return "signal " + std::to_string(signal_number) +
             " blocked or let through in a worker\n";
  }
  if (!interrupt) return "";
  const sig_atomic_t before = interrupts_seen;
  raise(SIGINT);
  return interrupts_seen == before + 1
             ? ""
             : "a SIGINT on a worker did not run the host's handler\n";
}
#endif

// A host program with threads, each running rounds of split_image() then
// merge_files() (threaded_rounds.h): every image comes back whole, and the
// host's own SIGINT handler and signal mask are as it set them, on the
// workers that ran the operations and afterwards, as the host meets them.
// A program's own process holds the directory's lock; the library's split
// waits for it without a word (the commands say that they wait), then
// splits once it is let go.
TEST(LibraryTest, WaitsForALockWithoutAWord) {
  SKIP_UNLESS_LINUX("flock and /proc/locks");
#ifdef __linux__
  ScratchDir dir;
  write_file(dir.path(kImage), kImageContent);
  int held = ::open(dir.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ::testing::internal::CaptureStderr();
  std::string failure;
  std::thread split([&] {
    try {
      split_image(dir.path(kImage), dir.path(kHeader));
    } catch (const Error& error) {
      failure = error.what();
    }
  });
  // A run that says its wait tries for a second, says it, and only then
  // waits inside the system: by then its line is out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!waits_for_a_lock(::getpid())) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the split never waited for the lock";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(held);
  split.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(same_files(snapshot(dir.work()),
                         {{kHeader, kHeaderContent}, {kImage, kBodyContent}}));
#endif
}

TEST(LibraryTest, ThreadsSplitAndMergeAtOnce) {
  constexpr int kThreads = 16, kRounds = 5;
  std::function<std::string()> check;
#ifdef __linux__
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  sigset_t mask_before, host_mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);
  set_up_as_a_host(&host_mask);
  check = [&host_mask] { return as_the_host_left_it(host_mask, true); };
#endif
  ScratchDir dir;
  EXPECT_EQ(threaded_rounds::run(dir.work(), kThreads, kRounds, check), "");
#ifdef __linux__
  EXPECT_EQ(as_the_host_left_it(host_mask, true), "");
  sigaction(SIGINT, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
#endif
}

#ifdef __linux__
// The same host with the removal of temporary files on an interrupt turned
// on, in a process of its own (it cannot be turned off): each operation
// blocks the interrupt signals for a moment, and gives every worker its
// mask back; a SIGINT afterwards removes nothing and runs the host's
// handler.
TEST(LibraryTest, ThreadsKeepTheirMasksWithRemovalOnInterrupt) {
  ScratchDir dir;
  EXPECT_EXIT(
      {
        sigset_t host_mask;
        set_up_as_a_host(&host_mask);
        remove_temporary_files_on_interrupt();
        std::string report = threaded_rounds::run(
            dir.work(), 16, 5,
            [&host_mask] { return as_the_host_left_it(host_mask, false); });
        report += as_the_host_left_it(host_mask, true);
        std::fputs(report.c_str(), stderr);
        std::_Exit(report.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}
#endif

// A host whose threads come and go: waves of threads, each splitting and
// rebuilding an image of its own and then ending. Every thread's end must
// leave the library's state for the others as it was, and crash nothing.
TEST(LibraryTest, ThreadsThatEndInWaves) {
  constexpr int kWaves = 20, kThreadsPerWave = 8;
  ScratchDir dir;
  for (int wave = 0; wave < kWaves; ++wave) {
    fs::path root = fs::path(dir.work()) / ("wave" + std::to_string(wave));
    EXPECT_EQ(threaded_rounds::run(root, kThreadsPerWave, 1), "")
        << "wave " << wave;
  }
}

TEST(LibraryTest, RefusalsHaveTheirOwnCategory) {
  std::error_code code = Refusal::not_a_regular_file;
  EXPECT_EQ(code.category(), refusal_category());
  EXPECT_STREQ(code.category().name(), "parse_logo_bin");
  EXPECT_EQ(code.message(), "not a regular file");
}

}  // namespace
}  // namespace parse_logo_bin::testing
