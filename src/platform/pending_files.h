// The temporary files to remove when the process is interrupted, as the
// interrupt handler of each system sees them (platform/*/interrupts.cc), and
// the changes in which a file and its entry change together.
#ifndef PARSE_LOGO_BIN_PLATFORM_PENDING_FILES_H
#define PARSE_LOGO_BIN_PLATFORM_PENDING_FILES_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/interrupts.h"

namespace parse_logo_bin::platform {

// A fixed table of slots, each empty or holding a copy of a file's name.
// Adding and forgetting (from any thread) and removing them all (from a
// signal handler, or a console handler's thread) work without a lock and
// without allocating in the handler: each slot is taken by an atomic
// exchange, so that a name is freed by its owner or used by the handler,
// never both.
//
// A file and its entry change together, as one change (begin_change() to
// end_change()): the entry added and the file created, the file renamed or
// removed and the entry forgotten. The clean-up of an interrupt waits until no
// change is under way, and no change begins while it runs, so that the table
// holds a file's name whenever the file is on disk: a Ctrl+C handled on its own
// thread, or a signal handled on another thread than the one in the change,
// can come at no moment when it would remove nothing and the file then be
// created, or be renamed away and another file take its name. The platform
// keeps an interrupt from being handled on the very thread that is in a
// change, which would wait for itself (on POSIX, the signals are blocked for
// the change).
class PendingFiles {
 public:
  using Char = std::filesystem::path::value_type;
  static constexpr int kSlots = 256;  // files pending at once, at most

  // A file to remove: a directory's handle (-1: none) and a copy of a
  // name, in that directory where one is given.
  struct Entry {
    std::intptr_t directory;
    Char* chars;
  };

  // A file to remove, as the platform's handler removes it. Made and freed
  // outside the changes: a thread that a signal stopped may hold the
  // allocator's lock, and its handler may be waiting for the change to end.
  class Name {
   public:
    Name() = default;
    Name(std::intptr_t directory, const std::filesystem::path& path) {
      const auto& name = path.native();
      entry_ = new Entry{directory, new Char[name.size() + 1]};
      std::memcpy(entry_->chars, name.c_str(),
                  (name.size() + 1) * sizeof(Char));
    }
    ~Name() {
      if (entry_) delete[] entry_->chars;
      delete entry_;
    }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

   private:
    friend class PendingFiles;
    Entry* entry_ = nullptr;
  };

  // Moves `name` into a free slot and returns its entry, empty when all
  // are taken (the file then goes without clean-up on an interrupt).
  RemovalEntry add(Name& name) {
    RemovalEntry added;
    for (int slot = 0; slot < kSlots; ++slot) {
      Entry* empty = nullptr;
      if (slots_[slot].compare_exchange_strong(empty, name.entry_)) {
        name.entry_ = nullptr;
        added.slot_ = slot;
        break;
      }
    }
    return added;
  }

  // Empties the slot of `entry` (none: nothing) unless the handler took it
  // already, and empties `entry`; the name it held goes to `freed`, an
  // empty Name that outlives the change.
  void forget(RemovalEntry& entry, Name& freed) {
    if (entry.slot_ < 0) return;
    freed.entry_ = slots_[entry.slot_].exchange(nullptr);
    entry.slot_ = -1;
  }

  // A change begins: waits while the clean-up of an interrupt is under way
  // (for good once the process is ending), then counts this thread in.
  template <typename Nap>
  void begin_change(Nap nap) {
    for (;;) {
      changes_.fetch_add(1);
      if (interrupts_.load() == 0 && !ending_.load()) return;
      changes_.fetch_sub(1);
      while (interrupts_.load() != 0 || ending_.load()) nap();
    }
  }
  void end_change() { changes_.fetch_sub(1); }

  // For the handler of an interrupt: waits until no change is under way,
  // keeps new ones from beginning, and calls `remove` on each pending
  // directory and name, emptying its slot. One handler removes at a time: a
  // second interrupt, handled on another thread, waits until the first one's
  // removals are done. The names are not freed: the process is about to end.
  // Then passed_on() or ending().
  template <typename Nap, typename Remove>
  void remove_all(Nap nap, Remove remove) noexcept {
    interrupts_.fetch_add(1);
    while (changes_.load() != 0) nap();
    while (removing_.exchange(true)) nap();
    for (std::atomic<Entry*>& slot : slots_) {
      if (Entry* entry = slot.exchange(nullptr))
        remove(entry->directory, entry->chars);
    }
    removing_.store(false);
  }
  // The interrupt went on to a handler of the program that returned: the
  // process goes on, and so may the changes.
  void passed_on() noexcept { interrupts_.fetch_sub(1); }
  // The process is ending: no change begins any more.
  void ending() noexcept { ending_.store(true); }

 private:
  static_assert(std::atomic<Entry*>::is_always_lock_free &&
                    std::atomic<int>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free,
                "a signal handler may use only lock-free atomics");
  std::atomic<Entry*> slots_[kSlots] = {};
  std::atomic<int> changes_{0};     // threads inside a change
  std::atomic<int> interrupts_{0};  // interrupts being handled
  std::atomic<bool> ending_{false};
  std::atomic<bool> removing_{false};
};

// What each system gives the changes (platform/*/interrupts.cc): its table,
// and a change, in which `work` runs while no clean-up of an interrupt does
// (on POSIX, with the interrupt signals blocked on this thread).
PendingFiles& pending_files();
void run_as_one_change(void (*work)(void*), void* context);
template <typename Work>
void as_one_change(Work& work) {
  run_as_one_change([](void* context) { (*static_cast<Work*>(context))(); },
                    &work);
}

// How the handler finds a file of `directory`: by a handle of the
// directory and the name in it (POSIX), or by its whole name (Windows, -1).
struct RemovalName {
  std::intptr_t directory;
  Path name;
};
RemovalName removal_name_of(const Directory& directory, const Path& name);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_PENDING_FILES_H
