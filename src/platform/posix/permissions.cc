// Owners, permission bits and access lists (libacl) on POSIX.
#include "platform/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/links.h"
#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

Permissions File::permissions(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return {};
  Permissions permissions;
  permissions.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
  permissions.owner = static_cast<std::int64_t>(status.st_uid);
  permissions.group = static_cast<std::int64_t>(status.st_gid);
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  // A list that says no more than the bits (or none, where the file
  // system keeps none) is left out.
  if (acl_t acl = ::acl_get_fd(static_cast<int>(handle_))) {
    if (::acl_equiv_mode(acl, nullptr) == 0) {
      ::acl_free(acl);
    } else {
      permissions.access_list = std::make_shared<const AccessList>(acl);
    }
  }
#endif
  return permissions;
}

#ifdef PARSE_LOGO_BIN_HAVE_ACL
namespace {

// Gives the file `fd`, which may have taken an access list from its
// directory's default one when it was created, no list beyond `mode`;
// false if it still has one.
bool drop_inherited_access_list(int fd, mode_t mode) {
  acl_t acl = ::acl_get_fd(fd);
  if (!acl) return true;  // no lists here
  bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
  ::acl_free(acl);
  if (!extended) return true;
  acl_t plain = ::acl_from_mode(mode);
  if (!plain) return false;
  bool dropped = ::acl_set_fd(fd, plain) == 0;
  ::acl_free(plain);
  return dropped;
}

// A copy of `list` whose entries that stand for the bits (the owner's, the
// mask or else the group's, the others') hold `mode`'s: what setting
// `list` then the bits would leave, in one go, never wider meanwhile.
acl_t narrowed_to(acl_t list, mode_t mode) {
  acl_t copy = ::acl_dup(list);
  if (!copy) return nullptr;
  const bool has_mask = ::acl_equiv_mode(copy, nullptr) != 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(copy, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    mode_t bits;
    if (tag == ACL_USER_OBJ) {
      bits = mode >> 6;
    } else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask)) {
      bits = mode >> 3;
    } else if (tag == ACL_OTHER) {
      bits = mode;
    } else {
      continue;
    }
    acl_permset_t permissions;
    if (::acl_get_permset(entry, &permissions) != 0) continue;
    ::acl_clear_perms(permissions);
    if (bits & 4) ::acl_add_perm(permissions, ACL_READ);
    if (bits & 2) ::acl_add_perm(permissions, ACL_WRITE);
    if (bits & 1) ::acl_add_perm(permissions, ACL_EXECUTE);
    ::acl_set_permset(entry, permissions);
  }
  return copy;
}

}  // namespace
#endif

namespace {

// Whether the process is in `group`, and so may give a file of its own to it.
bool in_group(gid_t group) {
  if (::getegid() == group) return true;
  gid_t groups[NGROUPS_MAX];
  int count = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == group) return true;
  }
  return false;
}

}  // namespace

std::error_code File::set_permissions(const Permissions& permissions,
                                      bool give_owner) {
  const int fd = static_cast<int>(handle_);
  struct stat status;
  std::error_code lost;
  if (!stat_of(handle_, &status, lost)) return lost;
  const auto owner = static_cast<uid_t>(permissions.owner);
  const auto group = static_cast<gid_t>(permissions.group);
  if (give_owner && permissions.owner >= 0 &&
      (status.st_uid != owner || status.st_gid != group)) {
    // Not root: the group alone, where the process is in it. Neither: the
    // file stays the process's, and the group's bits go below.
    if (::fchown(fd, owner, group) != 0) {
      if (::geteuid() == 0) lost = last_error();
      if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && !lost &&
          in_group(group))
        lost = last_error();
    }
    if (!stat_of(handle_, &status, lost)) return lost;
  }
  // The group's bits are for the file's group: where that is not the one
  // they were meant for, they go, and so does the access list. As `cp -p`
  // does: the set-user-ID bit only for the owner it was meant for, the
  // set-group-ID bit only with both owner and group.
  mode_t mode = static_cast<mode_t>(permissions.mode & 07777);
  const bool owner_given = permissions.owner < 0 || status.st_uid == owner;
  const bool group_given = permissions.group < 0 || status.st_gid == group;
  if (!owner_given) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!owner_given || !group_given) mode &= ~static_cast<mode_t>(S_ISGID);
  if (!group_given) mode &= ~static_cast<mode_t>(070);
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  if (group_given && permissions.access_list) {
    acl_t list = narrowed_to(permissions.access_list->get(), mode);
    const bool set = list && ::acl_set_fd(fd, list) == 0;
    if (list) ::acl_free(list);
    if (!set) {
      // A file system without access lists: the bits, less the group's,
      // which stand for the list's mask and would grant the file's group
      // what the list gave to named users.
      if (!lost) lost = last_error();
      mode &= ~static_cast<mode_t>(070);
    }
  } else if (!drop_inherited_access_list(fd, mode)) {
    // Its mask then shuts out those that the directory's list let in.
    if (!lost) lost = last_error();
    mode &= ~static_cast<mode_t>(070);
  }
#endif
  // After the list, which sets the bits it holds; the special bits too. A
  // refusal leaves the file as narrow as it was.
  if (::fchmod(fd, mode) != 0 && !lost) lost = last_error();
  return lost;
}

bool may_write_file_of(std::int64_t owner, std::int64_t image_owner) {
  const auto self = static_cast<std::int64_t>(::geteuid());
  return owner == self || (self == 0 && owner == image_owner);
}

bool reads_more(const Permissions& permissions, const Permissions& than) {
  if (!than.access_list && (than.mode & S_IROTH)) return false;  // anyone
  if (permissions.owner != than.owner && !may_follow_link_of(permissions.owner))
    return true;
  if (permissions.mode & S_IROTH) return true;
  if ((permissions.mode & S_IRGRP) == 0) return false;
  if ((than.mode & S_IRGRP) == 0 || permissions.group != than.group)
    return true;
  if (!permissions.access_list) return false;
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  return !than.access_list || ::acl_cmp(permissions.access_list->get(),
                                        than.access_list->get()) != 0;
#else
  return true;
#endif
}

std::uint32_t file_creation_mask() {
  // Linux shows it in /proc/self/status ("Umask:\t0022").
  std::uint32_t mask = 077;
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char text[4096];
  ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return mask;
  text[size] = '\0';
  if (const char* line = std::strstr(text, "\nUmask:"))
    mask =
        static_cast<std::uint32_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  return mask;
}

// A rename replaces any file here, read-only or not, in a directory that
// may be written.
bool can_replace(const Permissions&) { return true; }

}  // namespace parse_logo_bin::platform
