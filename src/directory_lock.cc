// The directory lock an operation holds, shared by the operations of one
// thread on one directory.
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "operation_checks.h"
#include "operations.h"
#include "platform/locks.h"

namespace parse_logo_bin {
namespace {

// The directory locks the threads of this process hold, each with the
// thread that took it and its number of holders in that thread. One table
// for the process, behind a mutex, rather than one per thread: a
// thread-local object with a destructor runs at thread exit, where MinGW's
// emulated thread-local storage may already have freed it.
struct HeldLock {
  std::thread::id thread;
  std::filesystem::path directory;
  std::unique_ptr<platform::DirectoryLock> lock;
  int holders;
};
struct HeldLocks {
  std::mutex mutex;
  std::vector<HeldLock> locks;

  // The entry of this thread for `directory`, or locks.end().
  std::vector<HeldLock>::iterator find(const std::filesystem::path& directory) {
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
      if (it->thread == self && it->directory == directory) return it;
    }
    return locks.end();
  }
};
// Never destroyed: a thread may still let go of a lock while the process
// runs its exit handlers.
HeldLocks& held_locks = *new HeldLocks;

}  // namespace

DirectoryLockHolder::DirectoryLockHolder(const std::filesystem::path& file)
    : directory_(directory_of(file)) {
  {
    std::lock_guard<std::mutex> guard(held_locks.mutex);
    auto held = held_locks.find(directory_);
    if (held != held_locks.locks.end()) {
      ++held->holders;
      return;
    }
  }
  // Waited for outside the table's mutex: another thread may hold it.
  auto lock = std::make_unique<platform::DirectoryLock>(directory_, file);
  std::lock_guard<std::mutex> guard(held_locks.mutex);
  held_locks.locks.push_back(
      {std::this_thread::get_id(), directory_, std::move(lock), 1});
}

DirectoryLockHolder::~DirectoryLockHolder() {
  std::unique_ptr<platform::DirectoryLock> released;  // dropped unlocked
  std::lock_guard<std::mutex> guard(held_locks.mutex);
  auto held = held_locks.find(directory_);
  if (held != held_locks.locks.end() && --held->holders == 0) {
    released = std::move(held->lock);
    held_locks.locks.erase(held);
  }
}

}  // namespace parse_logo_bin
