// Interrupts on Windows: Ctrl+C, Ctrl+Break and closing the console, handled
// on the console's own thread.
#include "platform/interrupts.h"

#include <mutex>

#include "platform/pending_files.h"
#include "platform/windows/common.h"

namespace parse_logo_bin::platform {

namespace {

PendingFiles pending;

// What the console's handler and a thread waiting for it do between two
// looks.
void nap() { ::Sleep(1); }

// Holds the clean-up off for a change of PendingFiles. The console's handler
// runs on a thread of its own, never inside a change, so there is nothing to
// block; the changes count themselves whether the clean-up is on or not.
class CleanupHold {
 public:
  CleanupHold() { pending.begin_change(nap); }
  ~CleanupHold() { pending.end_change(); }
  CleanupHold(const CleanupHold&) = delete;
  CleanupHold& operator=(const CleanupHold&) = delete;
};

// Runs on a thread of its own, once no change is under way. Removes the
// pending files (each is open, and shared for deletion: it goes when the
// process ends, which the next handler, the default one, does). Whether a
// handler after this one lets the process go on, it cannot tell: the changes
// wait from now on until the process ends.
BOOL WINAPI remove_pending_files_on_interrupt(DWORD) {
  pending.remove_all(
      nap, [](std::intptr_t, const wchar_t* name) { ::DeleteFileW(name); });
  pending.ending();
  return FALSE;
}

}  // namespace

void turn_on_removal_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetConsoleCtrlHandler(remove_pending_files_on_interrupt, TRUE);
  });
}

PendingFiles& pending_files() { return pending; }

void run_as_one_change(void (*work)(void*), void* context) {
  CleanupHold hold;
  work(context);
}

RemovalName removal_name_of(const Directory& directory, const Path& name) {
  return {-1, name_in(directory.handle_, name)};
}

}  // namespace parse_logo_bin::platform
