// The changes in which a temporary file and its entry for removal on an
// interrupt change together, the same on every system; each system gives
// its table and its change (platform/*/interrupts.cc).
#include "platform/interrupts.h"

#include "platform/pending_files.h"

namespace parse_logo_bin::platform {

File create_removed_on_interrupt(const Directory& directory, const Path& name,
                                 RemovalEntry& entry, std::error_code& error) {
  // Made and freed outside the change (see PendingFiles::Name).
  RemovalName where = removal_name_of(directory, name);
  PendingFiles::Name pending(where.directory, where.name);
  PendingFiles::Name freed;
  File created;
  auto work = [&] {
    entry = pending_files().add(pending);
    created = directory.open_file(name, File::Access::kCreateExclusive, error);
    if (error) pending_files().forget(entry, freed);
  };
  as_one_change(work);
  return created;
}

void rename_replacing(const Directory& directory, const Path& from,
                      const Path& to, RemovalEntry& entry,
                      std::error_code& error) {
  PendingFiles::Name freed;
  auto work = [&] {
    directory.rename(from, to, error);
    if (!error) pending_files().forget(entry, freed);
  };
  as_one_change(work);
}

void remove_file(const Directory& directory, const Path& name,
                 RemovalEntry& entry, std::error_code& error) {
  PendingFiles::Name freed;
  auto work = [&] {
    directory.remove(name, error);
    if (!error || error == std::errc::no_such_file_or_directory)
      pending_files().forget(entry, freed);
  };
  as_one_change(work);
}

void forget_on_interrupt(RemovalEntry& entry) {
  PendingFiles::Name freed;
  pending_files().forget(entry, freed);
}

}  // namespace parse_logo_bin::platform
