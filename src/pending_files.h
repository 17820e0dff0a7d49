// The temporary files to remove when the process is interrupted, as the
// interrupt handler of each platform sees them (platform_*.cc).
#ifndef PARSE_LOGO_BIN_PENDING_FILES_H
#define PARSE_LOGO_BIN_PENDING_FILES_H

#include <atomic>
#include <cstring>
#include <filesystem>

namespace parse_logo_bin::platform {

// A fixed table of slots, each empty or holding a copy of a file's name.
// Adding and forgetting (from any thread) and removing them all (from a
// signal handler, or a console handler's thread) work without a lock and
// without allocating in the handler: each slot is taken by an atomic
// exchange, so that a name is freed by its owner or used by the handler,
// never both.
class PendingFiles {
 public:
  using Char = std::filesystem::path::value_type;
  static constexpr int kSlots = 256;  // files pending at once, at most

  // Returns the slot that holds a copy of `path`'s name, or -1 when all are
  // taken (the file then goes without clean-up on an interrupt).
  int add(const std::filesystem::path& path) {
    const auto& name = path.native();
    Char* copy = new Char[name.size() + 1];
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(Char));
    for (int slot = 0; slot < kSlots; ++slot) {
      Char* empty = nullptr;
      if (slots_[slot].compare_exchange_strong(empty, copy)) return slot;
    }
    delete[] copy;
    return -1;
  }

  // Empties `slot` (-1: nothing), unless the handler took it already.
  void forget(int slot) {
    if (slot < 0) return;
    delete[] slots_[slot].exchange(nullptr);
  }

  // For the handler: calls `remove` on each pending name and empties its
  // slot. The names are not freed: the process is about to end.
  template <typename Remove>
  void remove_all(Remove remove) noexcept {
    for (std::atomic<Char*>& slot : slots_) {
      if (Char* name = slot.exchange(nullptr)) remove(name);
    }
  }

 private:
  static_assert(std::atomic<Char*>::is_always_lock_free,
                "a signal handler may use only lock-free atomics");
  std::atomic<Char*> slots_[kSlots] = {};
};

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PENDING_FILES_H
