// Removal of temporary files when the process is interrupted.
#ifndef PARSE_LOGO_BIN_PLATFORM_INTERRUPTS_H
#define PARSE_LOGO_BIN_PLATFORM_INTERRUPTS_H

#include <system_error>
#include <utility>

#include "platform/directory.h"
#include "platform/files.h"

namespace parse_logo_bin::platform {

// Clean-up of temporary files when the process is interrupted (SIGINT,
// SIGTERM, SIGHUP; Ctrl+C, Ctrl+Break and closing the console on Windows).
// Off until a program turns it on, once, at its start, before any operation
// (the commands do): the library alone installs no handler, changes no
// signal mask and leaves the process as its host set it. Once on, every
// file registered, from any thread, is removed on an interrupt, which then
// goes on to what the program had installed before: by default, the end of
// the process. On POSIX, a handler of the program's own gets the signal as
// it came, with the sender's siginfo_t and context (SA_SIGINFO), under its
// own sa_mask; the interrupt signals stay blocked meanwhile, so that a
// second interrupt waits until the first one is handled. An interrupt the
// process ignored when it was turned on stays ignored.
void turn_on_removal_on_interrupt();

// The changes in which a temporary file and its entry for removal on an
// interrupt change together: the entry added and the file created, the file
// renamed or removed and the entry forgotten. Each call is one
// change for the clean-up, which never runs in the middle of one: an
// interrupt handled on another thread (on Windows, the console's own
// thread) waits until every change under way is over, and on the thread in a
// change, an interrupt is handled once the change is over (POSIX: the interrupt
// signals are blocked for the change while the clean-up is on; nothing is
// blocked while it is off). So whenever the file is on disk under its name,
// the name is registered, and an interrupt removes it. Once the clean-up of
// an interrupt has begun, a thread that comes to a change waits there: until
// the interrupt went on to a handler of the program that returned (POSIX);
// for good where the interrupt ends the process, and on Windows, which
// cannot tell.

// A file's place among those an interrupt removes; empty for none. Moved,
// never copied: one owner forgets it.
class RemovalEntry {
 public:
  RemovalEntry() = default;
  RemovalEntry(RemovalEntry&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
  }
  RemovalEntry& operator=(RemovalEntry&& other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  RemovalEntry(const RemovalEntry&) = delete;
  RemovalEntry& operator=(const RemovalEntry&) = delete;

  bool empty() const { return slot_ < 0; }

 private:
  friend class PendingFiles;
  int slot_ = -1;
};

// Registers `name` in `directory` and creates it, as
// directory.open_file(name, kCreateExclusive) does, in one go. `entry`
// is for the calls below: empty when the creation failed (nothing stays
// registered then) or too many files are registered at once (the file then
// goes without clean-up on an interrupt). The clean-up removes the name in
// that directory, wherever it is by then.
File create_removed_on_interrupt(const Directory& directory, const Path& name,
                                 RemovalEntry& entry, std::error_code& error);
// directory.rename(), and once `from` is renamed, forgets `entry`, in one
// change.
void rename_replacing(const Directory& directory, const Path& from,
                      const Path& to, RemovalEntry& entry,
                      std::error_code& error);
// directory.remove(), and once `name` is gone (removed, or missing),
// forgets `entry`, in one go.
void remove_file(const Directory& directory, const Path& name,
                 RemovalEntry& entry, std::error_code& error);
// Forgets `entry` (empty: none) at once: the file stays on disk whatever
// comes, and is no longer removed on an interrupt.
void forget_on_interrupt(RemovalEntry& entry);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_INTERRUPTS_H
