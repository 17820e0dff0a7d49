// Whoever prepared a directory controls every name in it. A run there,
// root's above all, is never led to another file by a link that user
// planted, never shows a private image to a group that could not read it,
// and never loses a header to a second run in a drop box. Each case acts as
// the other user does, for real: links planted and files read through
// setpriv, a real setgid directory, a real access list, runs stopped in
// the middle.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_io.h"
#include "kernel_setting.h"
#include "lease_holder.h"
#include "parse_logo_bin.hpp"
#include "taking_turns.h"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {
namespace fs = std::filesystem;

constexpr unsigned kOwner = 1000, kOwnersGroup = 2000, kSharedGroup = 3333;
const User kNobody = kNobodyUser;
const User kOwnerUser{kOwner, kOwnersGroup, {}};
const User kSharedGroupMember{1001, kSharedGroup, {}};
const User kOwnersGroupMember{1002, kOwnersGroup, {}};
// mallory attacks victor, who may share the team with her.
constexpr unsigned kMallory = 1003, kVictor = 1004, kTeam = kSharedGroup;
const User kMalloryUser{kMallory, kMallory, {}};
const User kVictorUser{kVictor, kVictor, {}};
const User kMalloryInTheTeam{kMallory, kMallory, {kTeam}};
const User kVictorInTheTeam{kVictor, kVictor, {kTeam}};

const std::string kImageContent = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
const std::string kHeaderContent = kImageContent.substr(0, LOGO_HEADER_SIZE);
const Fault kStopInTheCopy{"write", kTemp, 0, "", SIGSTOP};

std::string untrusted(const std::string& name) {
  return "The file \"" + name +
         "\" is a symbolic link of another user: I don't follow it\r\n";
}

// Said of a file in place that lacks some of the permissions meant for it.
std::string not_given(const std::string& name, const std::string& reason) {
  return "The file \"" + name +
         "\" now holds its new content, but I couldn't give it all the owner, "
         "group, permission bits and access list meant for it: " +
         reason + "\r\n";
}

std::string in_shared_directory(const std::string& name) {
  return "The file \"" + name +
         "\" is a symbolic link in a directory that other users can change: "
         "I don't follow it\r\n";
}

struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The owner, group and bits of `path`, as "1000:2000 0640".
std::string owner_and_mode(const std::string& path) {
  struct stat status = status_of(path);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
         " " + mode;
}

// Whether `user` can read `path`, trying as that user does.
bool can_read(const User& user, const std::string& path) {
  return run_as(user, "cat '" + path + "' > /dev/null 2>&1") == 0;
}

// Gives `path` the access list `text`; false, errno saying why, where that
// cannot be done (a file system that keeps none).
bool set_access_list(const std::string& path, const char* text) {
  acl_t acl = acl_from_text(text);
  if (!acl) return false;
  int set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  int saved = errno;
  acl_free(acl);
  errno = saved;
  return set == 0;
}

class OtherUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (run_as(kNobody, "true") != 0) GTEST_SKIP() << "needs setpriv";
    // Every user may reach the scratch directory.
    fs::permissions(base(), fs::perms(0755));
  }

  std::string base() const { return fs::path(dir.work()).parent_path(); }

  // A directory beside the working directory, of root's own.
  std::string roots_directory() {
    std::string path = base() + "/roots";
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  void give(const std::string& path, unsigned uid, unsigned gid, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
    if (!fs::is_symlink(fs::symlink_status(path))) {
      ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
  }

  // Plants a symbolic link as `user` would, with ln -s.
  void plant_link(const User& user, const std::string& target,
                  const std::string& name) {
    ASSERT_EQ(run_as(user, "ln -s '" + target + "' '" + dir.path(name) + "'"),
              0);
    ASSERT_EQ(status_of(dir.path(name)).st_uid, user.uid);
  }

  // A file of victor's, in a directory only he may read, beside the scratch
  // directory.
  std::string victors_private_file(const std::string& name,
                                   const std::string& content) {
    const std::string path = base() + "/private/" + name;
    fs::create_directories(base() + "/private");
    write_file(path, content);
    give(base() + "/private", kVictor, kVictor, 0700);
    give(path, kVictor, kVictor, 0600);
    return path;
  }

  ScratchDir dir;
};

// Links planted by nobody in a directory of nobody's, where root runs the
// tool: none is followed, nothing outside the directory is created,
// changed, given away or read, and nothing inside changes either.
struct PlantedLink {
  const char* name;
  std::string link;            // kImage, kHeader, or a directory on the way
  std::string target;          // in root's directory
  std::string target_content;  // "" for none: a dangling link
};

// A directory of nobody's on the way of root's own header link
// (kHeader -> sub/headers/kHeader), where nobody has put a link in the
// place of the directory the header file was to be in.
const std::string kOnTheWay = "sub/headers";

const PlantedLink kPlantedLinks[] = {
    // A file created through it would be nobody's: a way to become root
    // with /etc/ld.so.preload as its target.
    {"HeaderLinkToANewFileOfRoots", kHeader, "newfile", ""},
    {"HeaderLinkToAFileOfRoots", kHeader, "passwd", "root:x:0:0::/root\n"},
    {"ImageLinkToASecretOfRoots", kImage, "shadow",
     "root:secret-hash-of-root:19000::::::\n"},
    // It leads the run as much as one at the header file's name would:
    // followed, it would have root create a file in root's directory. It
    // is named whole, as met on the way.
    {"DirectoryLinkOnTheWayOfRootsOwnLink", kOnTheWay, ".", ""},
};

class PlantedLinkTest : public OtherUsersTest,
                        public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(PlantedLinkTest, IsRefusedBeforeAnythingChanges) {
  const PlantedLink& planted = GetParam();
  const std::string roots = roots_directory();
  const std::string target = roots + "/" + planted.target;
  if (!planted.target_content.empty()) {
    write_file(target, planted.target_content);
    give(target, 0, 0, 0600);
  }
  // Root's own link on the way stays in root's directory.
  const bool on_the_way = planted.link == kOnTheWay;
  if (!on_the_way) give(dir.work(), kNobody.uid, kNobody.gid, 0755);
  if (planted.link != kImage) {
    write_file(dir.path(kImage), kImageContent);
    give(dir.path(kImage), kNobody.uid, kNobody.gid, 0666);
  }
  if (on_the_way) {
    fs::create_directory(dir.path("sub"));
    give(dir.path("sub"), kNobody.uid, kNobody.gid, 0755);
    fs::create_symlink(kOnTheWay + "/" + kHeader, dir.path(kHeader));
  }
  plant_link(kNobody, target, planted.link);
  const Snapshot inside = snapshot(dir.work());
  const Snapshot outside = snapshot(roots);

  EXPECT_EQ(
      dir.run(PARSE_LOGO_BIN_TOOL),
      exited(1, kBegin,
             untrusted(on_the_way ? dir.path(planted.link) : planted.link)));
  EXPECT_TRUE(same_files(snapshot(dir.work()), inside));
  EXPECT_TRUE(same_files(snapshot(roots), outside));
  if (!planted.target_content.empty()) {
    EXPECT_EQ(owner_and_mode(target), "0:0 0600");
  }
}

INSTANTIATE_TEST_SUITE_P(ByNobody, PlantedLinkTest,
                         ::testing::ValuesIn(kPlantedLinks),
                         [](const auto& info) { return info.param.name; });

// The user's own links work as ever: root's, where root runs the tool, and
// nobody's, where nobody does. A file created through a link stays its
// creator's: it is given to the image's owner only under its own name.
TEST_F(OtherUsersTest, OwnLinksAreFollowed) {
  const std::string roots = roots_directory();
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kOwner, kOwnersGroup, 0644);
  fs::create_symlink(roots + "/header.bin", dir.path(kHeader));
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(0, kBegin + kEnd));
  EXPECT_EQ(read_file(roots + "/header.bin"), kHeaderContent);
  EXPECT_EQ(status_of(roots + "/header.bin").st_uid, 0u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path(kHeader))));

  const std::string nobodys = base() + "/nobodys";
  fs::create_directories(nobodys);
  give(nobodys, kNobody.uid, kNobody.gid, 0755);
  ScratchDir second;
  fs::permissions(fs::path(second.work()).parent_path(), fs::perms(0755));
  give(second.work(), kNobody.uid, kNobody.gid, 0755);
  write_file(second.path(kImage), kImageContent);
  give(second.path(kImage), kNobody.uid, kNobody.gid, 0644);
  ASSERT_EQ(run_as(kNobody, "ln -s '" + nobodys + "/header.bin' '" +
                                second.path(kHeader) + "'"),
            0);
  RunOptions as_nobody;
  as_nobody.unprivileged = true;
  EXPECT_EQ(second.run(PARSE_LOGO_BIN_TOOL, as_nobody),
            exited(0, kBegin + kEnd));
  EXPECT_EQ(read_file(nobodys + "/header.bin"), kHeaderContent);
}

// In a team directory (group-writable, setgid, not sticky), victor's own
// link to a private file of his, which mallory of the team renames to the
// header file's name, as anyone who may write such a directory can: no run
// follows it, victor's (the link is his, but not its place), root's (the
// link is not root's) or victor's rebuild, and the private file is never
// written or read.
TEST_F(OtherUsersTest, OwnLinkMovedByAnotherUserIsNotFollowed) {
  give(dir.work(), kVictor, kTeam, 02775);
  const std::string secret = victors_private_file(
      "secret.txt", "victor's secret, longer than a header\n");
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kVictor, kTeam, 0660);
  ASSERT_EQ(run_as(kVictorInTheTeam,
                   "ln -s '" + secret + "' '" + dir.path("notes") + "'"),
            0);
  ASSERT_EQ(run_as(kMalloryInTheTeam, "mv '" + dir.path("notes") + "' '" +
                                          dir.path(kHeader) + "'"),
            0);
  const Snapshot before = snapshot(dir.work());
  RunOptions as_victor;
  as_victor.user = kVictorInTheTeam;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_victor),
            exited(1, kBegin, in_shared_directory(kHeader)));
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL),
            exited(1, kBegin, untrusted(kHeader)));
  EXPECT_EQ(dir.run(REBUILD_LOGO_IMAGE, as_victor),
            exited(1, "", in_shared_directory(kHeader)));
  EXPECT_TRUE(same_files(snapshot(dir.work()), before));
  EXPECT_EQ(read_file(secret), "victor's secret, longer than a header\n");
  EXPECT_EQ(owner_and_mode(secret), "1004:1004 0600");
}

// Where victor's own link to his own file is followed when victor splits:
// only where no other user could have put it under the header file's name.
struct LinkPlace {
  const char* name;
  unsigned directory_owner;
  unsigned directory_group;
  mode_t directory_mode;
  const char* access_list;  // the directory's, or nullptr
  bool hard_linked;         // the link has a second name, mallory's
  bool followed;
};

const LinkPlace kLinkPlaces[] = {
    {"OnlyHisDirectory", kVictor, kVictor, 0755, nullptr, false, true},
    {"HisGroupMayWrite", kVictor, kVictor, 0775, nullptr, false, false},
    {"TeamDirectory", kVictor, kTeam, 02775, nullptr, false, false},
    {"AnyoneMayWrite", kVictor, kVictor, 0757, nullptr, false, false},
    {"AccessListLetsMalloryWrite", kVictor, kVictor, 0755,
     "u::rwx,u:1003:rwx,g::r-x,m::rwx,o::r-x", false, false},
    {"MallorysDirectory", kMallory, kMallory, 0755, nullptr, false, false},
    {"StickyOfRoot", 0, 0, 01777, nullptr, false, true},
    {"StickyOfHis", kVictor, kVictor, 01777, nullptr, false, true},
    {"StickyOfMallory", kMallory, kMallory, 01777, nullptr, false, false},
    {"StickyOfRootButHardLinked", 0, 0, 01777, nullptr, true, false},
};

void PrintTo(const LinkPlace& place, std::ostream* os) { *os << place.name; }

class LinkPlaceTest : public OtherUsersTest,
                      public ::testing::WithParamInterface<LinkPlace> {};

TEST_P(LinkPlaceTest, FollowedOnlyWhereNoOtherUserCouldPutIt) {
  const LinkPlace& place = GetParam();
  const std::string target =
      victors_private_file("header.bin", "victor's own header file\n");
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kVictor, kVictor, 0600);
  // His link beside his image, made in his own directory.
  give(dir.work(), kVictor, kVictor, 0755);
  ASSERT_EQ(
      run_as(kVictorUser, "ln -s '" + target + "' '" + dir.path(kHeader) + "'"),
      0);
  if (place.hard_linked) {
    // A second name that mallory made of it elsewhere, where the kernel
    // lets her.
    KernelSetting hard_links("protected_hardlinks", "0");
    if (!hard_links.set()) GTEST_SKIP() << "cannot set protected_hardlinks";
    const std::string mallorys = base() + "/mallorys";
    fs::create_directories(mallorys);
    give(mallorys, kMallory, kMallory, 0755);
    ASSERT_EQ(run_as(kMalloryUser,
                     "ln '" + dir.path(kHeader) + "' '" + mallorys + "/copy'"),
              0);
  }
  give(dir.work(), place.directory_owner, place.directory_group,
       place.directory_mode);
  if (place.access_list && !set_access_list(dir.work(), place.access_list))
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  const Snapshot before = snapshot(dir.work());
  RunOptions as_victor;
  as_victor.user = kVictorUser;
  Outcome outcome = dir.run(PARSE_LOGO_BIN_TOOL, as_victor);
  if (place.followed) {
    EXPECT_EQ(outcome, exited(0, kBegin + kEnd));
    EXPECT_EQ(read_file(target), kHeaderContent);
  } else {
    EXPECT_EQ(outcome, exited(1, kBegin, in_shared_directory(kHeader)));
    EXPECT_TRUE(same_files(snapshot(dir.work()), before));
    EXPECT_EQ(read_file(target), "victor's own header file\n");
  }
}

INSTANTIATE_TEST_SUITE_P(OfVictorsOwnLink, LinkPlaceTest,
                         ::testing::ValuesIn(kLinkPlaces),
                         [](const auto& info) { return info.param.name; });

std::string refused_hard_link(const std::string& name) {
  return "The file \"" + name +
         "\" has more than one name, and another user could have made one: I "
         "don't write it\r\n";
}
std::string of_another_user(const std::string& name) {
  return "The file \"" + name + "\" is another user's: I don't write it\r\n";
}
std::string readable_by_more(const std::string& name) {
  return "The file \"" + name +
         "\" can be read by users who cannot read the image: I don't write "
         "it\r\n";
}

// With fs.protected_hardlinks at 0 (the kernel's own default), mallory gives
// a private file of another user's a second name in her own directory, as
// the header file: neither its owner's run nor root's writes it there. Nor
// does root put a private image's first bytes into her own header file
// beside it.
TEST_F(OtherUsersTest, HardLinksMadeByAnotherUserAreNotWritten) {
  KernelSetting hard_links("protected_hardlinks", "0");
  if (!hard_links.set()) GTEST_SKIP() << "cannot set protected_hardlinks";
  const std::string roots = roots_directory();
  const std::string secret = "root's own secret, longer than a header\n";
  write_file(roots + "/secret", secret);
  give(roots + "/secret", 0, 0, 0600);
  const std::string victors = victors_private_file("header.bin", secret);
  give(base() + "/private", kVictor, kVictor, 0711);  // as a home directory
  give(dir.work(), kMallory, kMallory, 0777);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kMallory, kMallory, 0666);
  struct Attack {
    std::string linked;  // given a second name by mallory
    std::string as;      // that name
    RunOptions run;
    std::string refusal;
  };
  RunOptions as_victor;
  as_victor.user = kVictorUser;
  const Attack attacks[] = {
      {roots + "/secret", kHeader, {}, refused_hard_link(kHeader)},
      {victors, kHeader, as_victor, refused_hard_link(kHeader)},
      // A private image of root's beside her own header file.
      {roots + "/secret", kImage, {}, of_another_user(kHeader)},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.linked + " as " + attack.as);
    fs::remove(dir.path(kHeader));
    if (attack.as == kImage) {
      fs::remove(dir.path(kImage));
      write_file(dir.path(kHeader), "");
      give(dir.path(kHeader), kMallory, kMallory, 0666);
    }
    ASSERT_EQ(run_as(kMalloryUser, "ln '" + attack.linked + "' '" +
                                       dir.path(attack.as) + "'"),
              0);
    const Snapshot before = snapshot(dir.work());
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, attack.run),
              exited(1, kBegin, attack.refusal));
    EXPECT_TRUE(same_files(snapshot(dir.work()), before));
  }
  EXPECT_EQ(read_file(roots + "/secret"), secret);
  EXPECT_EQ(read_file(victors), secret);
}

std::string placed_by_others(const std::string& name) {
  return "The file \"" + name +
         "\" could have been put there by another user, and users who cannot "
         "read it could read the merged file: I don't merge it\r\n";
}

// A header file that mallory could have put beside her body in a directory
// she can change, rebuilt by root (or by her): its bytes go into the merged
// image only where no user who cannot read the header file could read the
// image.
enum class Placed {
  kHardLinkOfRootsSecret,  // with fs.protected_hardlinks=0
  kRootsOwnHeaderFile,     // root's own, left in her directory
  kMovedInFromElsewhere,   // root's file, from a directory she can write
  kHers,                   // her own
  kRootsOwnLink,           // to root's secret, in a sticky directory
};
struct PlacedHeader {
  const char* name;
  Placed how;
  unsigned directory_owner;
  mode_t directory_mode;
  mode_t header_mode;  // but for the hard link, root's 0600 secret
  mode_t body_mode;    // the body is hers
  bool as_mallory;     // else root rebuilds
  bool merged;
  bool body_refused = false;  // the body she put there, else the header
};

const PlacedHeader kPlacedHeaders[] = {
    {"HardLinkOfRootsSecret", Placed::kHardLinkOfRootsSecret, kMallory, 0755,
     0, 0644, false, false},
    // The result would be hers: she reads it, whatever its bits.
    {"HardLinkBesideAPrivateBody", Placed::kHardLinkOfRootsSecret, kMallory,
     0755, 0, 0600, false, false},
    {"HardLinkInAStickyDirectory", Placed::kHardLinkOfRootsSecret, 0, 01777, 0,
     0644, false, false},
    {"RootsOwnHeaderFileInHerDirectory", Placed::kRootsOwnHeaderFile, kMallory,
     0755, 0600, 0644, false, false},
    {"RootsFileMovedInByHer", Placed::kMovedInFromElsewhere, kMallory, 0755,
     0600, 0644, false, false},
    // What anyone may read shows nothing new.
    {"RootsHeaderThatAnyoneMayRead", Placed::kRootsOwnHeaderFile, kMallory,
     0755, 0644, 0644, false, true},
    // Her own bytes, which she may show anyway; and her own run.
    {"HerOwnHeaderFileByRoot", Placed::kHers, kMallory, 0755, 0600, 0644, false,
     true},
    {"HerOwnHeaderFileByHer", Placed::kHers, kMallory, 0755, 0600, 0644, true,
     true},
    // Root's own link, which root may follow there, and her body beside it.
    {"RootsLinkInAStickyDirectory", Placed::kRootsOwnLink, 0, 01777, 0, 0644,
     false, false, true},
};

void PrintTo(const PlacedHeader& param, std::ostream* os) {
  *os << param.name;
}

class PlacedHeaderTest : public OtherUsersTest,
                         public ::testing::WithParamInterface<PlacedHeader> {};

TEST_P(PlacedHeaderTest, IsMergedOnlyWhereItShowsNothingNew) {
  const PlacedHeader& param = GetParam();
  const std::string roots = roots_directory();
  const std::string secret = "root secret: hunter2\n";
  give(dir.work(), param.directory_owner, param.directory_owner,
       param.directory_mode);
  const std::string header = dir.path(kHeader);
  switch (param.how) {
    case Placed::kHardLinkOfRootsSecret: {
      write_file(roots + "/secret", secret);
      give(roots + "/secret", 0, 0, 0600);
      KernelSetting hard_links("protected_hardlinks", "0");
      if (!hard_links.set()) GTEST_SKIP() << "cannot set protected_hardlinks";
      ASSERT_EQ(run_as(kMalloryUser, "ln '" + roots + "/secret' '" + header + "'"),
                0);
      break;
    }
    case Placed::kRootsOwnHeaderFile:
      write_file(header, secret);
      give(header, 0, 0, param.header_mode);
      break;
    case Placed::kMovedInFromElsewhere: {
      const std::string open_to_her = base() + "/shared";
      fs::create_directories(open_to_her);
      give(open_to_her, 0, 0, 0777);
      write_file(open_to_her + "/secret", secret);
      give(open_to_her + "/secret", 0, 0, param.header_mode);
      ASSERT_EQ(
          run_as(kMalloryUser, "mv '" + open_to_her + "/secret' '" + header + "'"),
          0);
      break;
    }
    case Placed::kHers:
      write_file(header, secret);
      give(header, kMallory, kMallory, param.header_mode);
      break;
    case Placed::kRootsOwnLink:
      write_file(roots + "/secret", secret);
      give(roots + "/secret", 0, 0, 0600);
      fs::create_symlink(roots + "/secret", header);
      break;
  }
  ASSERT_EQ(run_as(kMalloryUser, "printf BODY > '" + dir.path(kImage) +
                                     "' && chmod " +
                                     (param.body_mode == 0644 ? "644" : "600") +
                                     " '" + dir.path(kImage) + "'"),
            0);
  const Snapshot before = snapshot(dir.work());
  RunOptions options;
  if (param.as_mallory) options.user = kMalloryUser;
  Outcome outcome = dir.run(REBUILD_LOGO_IMAGE, options);
  if (param.merged) {
    EXPECT_EQ(outcome, exited(0, "merge file0_name:" + kHeader +
                                     "merge file1_name:" + kImage + "\n"));
    EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, secret + "BODY"}}));
  } else {
    EXPECT_EQ(outcome,
              exited(1, "",
                     param.body_refused
                         ? "The file \"" + kImage +
                               "\" could have been put there by another user, "
                               "and users who cannot read \"" +
                               kHeader +
                               "\" could read the merged file: I don't merge "
                               "them\r\n"
                         : placed_by_others(kHeader)));
    EXPECT_TRUE(same_files(snapshot(dir.work()), before));
    EXPECT_FALSE(can_read(kMalloryUser, header));
  }
}

INSTANTIATE_TEST_SUITE_P(ByMallory, PlacedHeaderTest,
                         ::testing::ValuesIn(kPlacedHeaders),
                         [](const auto& info) { return info.param.name; });

// In a sticky directory that anyone may write (as /tmp), mallory's empty
// header file of mode 0666 beside victor's private image: neither victor's
// run nor root's writes the image's first bytes into it, whatever the
// kernel's fs.protected_regular says (which refuses only opens that may
// create). victor's own header file there is written as ever.
TEST_F(OtherUsersTest, HeaderFileOfAnotherUserIsNotWritten) {
  give(dir.work(), 0, 0, 01777);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kVictor, kVictor, 0600);
  ASSERT_EQ(run_as(kMalloryUser, "umask 0; : > '" + dir.path(kHeader) + "'"),
            0);
  ASSERT_EQ(owner_and_mode(dir.path(kHeader)), "1003:1003 0666");
  const Snapshot before = snapshot(dir.work());
  RunOptions as_victor;
  as_victor.user = kVictorUser;
  for (const char* protected_regular : {"0", "1"}) {
    SCOPED_TRACE(std::string("fs.protected_regular=") + protected_regular);
    KernelSetting setting("protected_regular", protected_regular);
    if (!setting.set()) GTEST_SKIP() << "cannot set protected_regular";
    for (const RunOptions& run : {as_victor, RunOptions{}}) {
      EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, run),
                exited(1, kBegin, of_another_user(kHeader)));
      EXPECT_TRUE(same_files(snapshot(dir.work()), before));
      EXPECT_EQ(owner_and_mode(dir.path(kHeader)), "1003:1003 0666");
    }
  }
  fs::remove(dir.path(kHeader));
  ASSERT_EQ(run_as(kVictorUser, "umask 077; : > '" + dir.path(kHeader) + "'"),
            0);
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_victor), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
}

// victor's own header file beside his own image, in his own directory: it
// is rewritten in place, with a second name of his own too; unless users
// who may not read the image may read it.
struct OwnHeaderFile {
  const char* name;
  mode_t image_mode;
  unsigned image_group;
  mode_t header_mode;
  unsigned header_group;
  bool second_name;
  bool written;
};

const OwnHeaderFile kOwnHeaderFiles[] = {
    {"PrivateAsTheImage", 0600, kVictor, 0600, kVictor, false, true},
    {"WithASecondNameOfHis", 0600, kVictor, 0600, kVictor, true, true},
    {"OthersMayReadItAlone", 0600, kVictor, 0644, kVictor, false, false},
    {"TheTeamMayReadItAlone", 0640, kVictor, 0640, kTeam, false, false},
    {"TheTeamMayReadBoth", 0640, kTeam, 0640, kTeam, false, true},
    {"AnyoneMayReadTheImage", 0644, kVictor, 0666, kTeam, false, true},
};

void PrintTo(const OwnHeaderFile& file, std::ostream* os) { *os << file.name; }

class OwnHeaderFileTest : public OtherUsersTest,
                          public ::testing::WithParamInterface<OwnHeaderFile> {
};

TEST_P(OwnHeaderFileTest, IsWrittenUnlessItShowsThePrivateImage) {
  const OwnHeaderFile& param = GetParam();
  give(dir.work(), kVictor, kVictor, 0755);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kVictor, param.image_group, param.image_mode);
  write_file(dir.path(kHeader), "an older header file\n");
  give(dir.path(kHeader), kVictor, param.header_group, param.header_mode);
  if (param.second_name) {
    ASSERT_EQ(run_as(kVictorUser, "ln '" + dir.path(kHeader) + "' '" +
                                      dir.path("header.bak") + "'"),
              0);
  }
  const Snapshot before = snapshot(dir.work());
  RunOptions as_victor;
  as_victor.user = kVictorInTheTeam;
  if (param.written) {
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_victor),
              exited(0, kBegin + kEnd));
    Snapshot after = split_of(kImageContent);
    if (param.second_name) after["header.bak"] = kHeaderContent;
    EXPECT_TRUE(same_files(snapshot(dir.work()), after));
  } else {
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_victor),
              exited(1, kBegin, readable_by_more(kHeader)));
    EXPECT_TRUE(same_files(snapshot(dir.work()), before));
  }
}

INSTANTIATE_TEST_SUITE_P(OfVictors, OwnHeaderFileTest,
                         ::testing::ValuesIn(kOwnHeaderFiles),
                         [](const auto& info) { return info.param.name; });

// Through the library, with absolute names: the refusal names the link met
// by its whole name, root included, in file() and in what().
TEST_F(OtherUsersTest, RefusedLinkIsNamedWholeThroughTheLibrary) {
  give(dir.work(), kNobody.uid, kNobody.gid, 0755);
  write_file(dir.path(kImage), kImageContent);
  plant_link(kNobody, base() + "/elsewhere", kHeader);
  const std::string link = dir.path(kHeader);
  ASSERT_TRUE(fs::path(link).is_absolute());
  try {
    split_image(dir.path(kImage), link);
    ADD_FAILURE() << "the link was followed";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), Refusal::untrusted_link);
    EXPECT_EQ(error.file(), fs::path(link));
    EXPECT_EQ(std::string(error.what()),
              "refused \"" + link + "\": a symbolic link of another user");
  }
  EXPECT_FALSE(fs::exists(base() + "/elsewhere"));
}

// Root's own link to a header file in a directory of nobody's, and nobody
// swaps that directory for a link to root's directory just before the
// open, after the name was checked link by link: the open walks the
// directories it checked, never the link put in their place, so nothing
// is created or written in root's directory; and when the write then
// fails, the file it created is removed where it was created, never the
// one the name now leads to.
TEST_F(OtherUsersTest, DirectorySwappedForALinkBeforeTheOpenIsNotFollowed) {
  const std::string roots = roots_directory();
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kNobody.uid, kNobody.gid, 0666);
  for (const char* directory : {"sub", "sub/headers"}) {
    fs::create_directory(dir.path(directory));
    give(dir.path(directory), kNobody.uid, kNobody.gid, 0755);
  }
  fs::create_symlink("sub/headers/header.bin", dir.path(kHeader));
  write_file(roots + "/header.bin", "root's own file\n");
  const Snapshot outside = snapshot(roots);
  RunOptions options;
  options.faults = {{"open", "header.bin", 0, "", SIGSTOP},
                    {"fsync", "header.bin", 0, "EIO"}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(run.wait_until_stopped());
  ASSERT_EQ(run_as(kNobody, "cd '" + dir.path("sub") +
                                "' && mv headers checked && ln -s '" + roots +
                                "' headers"),
            0);
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), exited(1, kBegin,
                               "I couldn't write the file \"" + kHeader +
                                   "\": Input/output error\r\n"));
  EXPECT_TRUE(same_files(snapshot(roots), outside));
  EXPECT_TRUE(same_files(snapshot(dir.path("sub/checked")), {}));
}

// A directory of another user's, swapped for her link to root's directory
// while root's split or merge of the files in it, through the library, is
// held: while it waits for her leftover logo_temp.bin, or just before its
// rename. Every step after the checks is done in the directory checked:
// the files there are split or merged, and root's directory is untouched.
struct SwappedDirectory {
  const char* name;
  bool merge;
  Fault stop;
};

const SwappedDirectory kSwappedDirectories[] = {
    {"SplitWaitingForTheLeftover", false, {"open", kTemp, 0, "", SIGSTOP}},
    {"SplitBeforeTheRename", false, {"rename", kTemp, 0, "", SIGSTOP}},
    {"MergeWaitingForTheLeftover", true, {"open", kTemp, 0, "", SIGSTOP}},
    {"MergeBeforeTheRename", true, {"rename", kTemp, 0, "", SIGSTOP}},
};

void PrintTo(const SwappedDirectory& swap, std::ostream* os) {
  *os << swap.name;
}

class SwappedDirectoryTest
    : public OtherUsersTest,
      public ::testing::WithParamInterface<SwappedDirectory> {};

TEST_P(SwappedDirectoryTest, StepsStayInTheDirectoryChecked) {
  const SwappedDirectory& swap = GetParam();
  const User mallory{1001, 1001, {}};
  const std::string roots = roots_directory();
  write_file(roots + "/" + kImage, "root's own image, not to be cut\n");
  write_file(roots + "/" + kHeader, "root's own head.");
  const Snapshot outside = snapshot(roots);
  give(dir.work(), mallory.uid, mallory.gid, 0755);
  ASSERT_EQ(run_as(mallory, "mkdir -m 0777 '" + dir.path("d") + "'"), 0);
  const std::string image = "d/" + kImage, header = "d/" + kHeader;
  Snapshot expected;
  RunOptions options;
  options.faults = {swap.stop};
  std::string program = SPLIT_FILES;
  if (swap.merge) {
    write_file(dir.path(header), kHeaderContent);
    write_file(dir.path(image), kImageContent.substr(LOGO_HEADER_SIZE));
    expected = {{kImage, kImageContent}};
    program = MERGE_FILES;
    options.args = {header, image};
  } else {
    write_file(dir.path(image), kImageContent);
    expected = split_of(kImageContent);
    options.args = {image, header};
  }
  ASSERT_EQ(run_as(mallory, "echo left > '" + dir.path("d/" + kTemp) + "'"), 0);
  Process run = dir.start(program, options);
  ASSERT_TRUE(run.wait_until_stopped());
  ASSERT_EQ(run_as(mallory, "cd '" + dir.work() +
                                "' && mv d d.real && ln -s ../roots d"),
            0);
  run.signal(SIGCONT);
  Outcome outcome = run.wait();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(same_files(snapshot(dir.path("d.real")), expected));
  EXPECT_TRUE(same_files(snapshot(roots), outside));
}

INSTANTIATE_TEST_SUITE_P(ByAnotherUser, SwappedDirectoryTest,
                         ::testing::ValuesIn(kSwappedDirectories),
                         [](const auto& info) { return info.param.name; });

// Root merges d/hdr.bin, its own header file, into d/logo.bin, in mallory's
// directory; held just as it opens hdr.bin, she swaps d for her d2, whose
// logo.bin anyone may read. Whether d was hers (the header file could have
// been put there by her) or root's (the body she swapped in could have
// been), the merge is refused: root's bytes never reach her file.
TEST_F(OtherUsersTest, MergeIntoADirectorySwappedInIsRefused) {
  give(dir.work(), kMallory, kMallory, 0755);
  for (bool roots_d : {false, true}) {
    SCOPED_TRACE(roots_d ? "d of root's" : "d of hers");
    fs::remove_all(dir.path("d.real"));
    fs::remove_all(dir.path("d"));
    for (const char* directory : {"d", "d2"}) {
      ASSERT_EQ(
          run_as(kMalloryUser, "mkdir -m 0755 '" + dir.path(directory) + "'"),
          0);
    }
    write_file(dir.path("d/hdr.bin"), "root secret: hunter2\n");
    write_file(dir.path("d/logo.bin"), "BODY");
    for (const char* file : {"d/hdr.bin", "d/logo.bin"})
      give(dir.path(file), 0, 0, 0600);
    if (roots_d) give(dir.path("d"), 0, 0, 0755);
    ASSERT_EQ(run_as(kMalloryUser, "printf HERS > '" + dir.path("d2/logo.bin") +
                                       "' && chmod 644 '" +
                                       dir.path("d2/logo.bin") + "'"),
              0);
    RunOptions options;
    options.args = {"d/hdr.bin", "d/logo.bin"};
    options.faults = {{"open", "hdr.bin", 0, "", SIGSTOP}};
    Process run = dir.start(MERGE_FILES, options);
    ASSERT_TRUE(run.wait_until_stopped());
    ASSERT_EQ(run_as(kMalloryUser,
                     "cd '" + dir.work() + "' && mv d d.real && mv d2 d"),
              0);
    const Snapshot before = snapshot(dir.work());
    run.signal(SIGCONT);
    EXPECT_EQ(run.wait(),
              exited(1, "",
                     roots_d ? "The file \"d/logo.bin\" could have been put "
                               "there by another user, and users who cannot "
                               "read \"d/hdr.bin\" could read the merged "
                               "file: I don't merge them\r\n"
                             : placed_by_others("d/hdr.bin")));
    EXPECT_TRUE(same_files(snapshot(dir.work()), before));
  }
}

// Root splits an image in mallory's directory, held between the two steps
// (at the close of the header file it wrote); she renames the image away
// and another file of hers in its place. The cut refuses that file, the
// image stays whole under its new name, and the header file that the run
// created goes: a later rebuild cannot put it in twice.
struct ImageRenamedBetweenTheSteps {
  const char* name;
  const char* program;
  std::string err;
};

const ImageRenamedBetweenTheSteps kImagesRenamedBetweenTheSteps[] = {
    {"ByTheTool", PARSE_LOGO_BIN_TOOL,
     "The file \"" + kImage +
         "\" was replaced since its header was read: I leave it as it is\r\n"},
    {"ThroughTheLibrary", SPLIT_FILES,
     "refused \"" + kImage + "\": replaced since its header was read\n"},
};

void PrintTo(const ImageRenamedBetweenTheSteps& param, std::ostream* os) {
  *os << param.name;
}

class ImageRenamedBetweenTheStepsTest
    : public OtherUsersTest,
      public ::testing::WithParamInterface<ImageRenamedBetweenTheSteps> {};

TEST_P(ImageRenamedBetweenTheStepsTest, IsNotCut) {
  const ImageRenamedBetweenTheSteps& param = GetParam();
  const bool tool = param.program == std::string(PARSE_LOGO_BIN_TOOL);
  give(dir.work(), kMallory, kMallory, 0755);
  const std::string other = sample_bytes(1000, 7);
  for (const auto& [name, content] :
       {std::pair(kImage, kImageContent), std::pair(std::string("other.bin"), other)}) {
    write_file(dir.path(name), content);
    give(dir.path(name), kMallory, kMallory, 0644);
  }
  RunOptions options;
  options.faults = {{"close", kHeader, 0, "", SIGSTOP}};
  if (!tool) options.args = {kImage, kHeader};
  Process run = dir.start(param.program, options);
  ASSERT_TRUE(run.wait_until_stopped());
  ASSERT_EQ(read_file(dir.path(kHeader)), kHeaderContent);
  ASSERT_EQ(run_as(kMalloryUser, "cd '" + dir.work() + "' && mv " + kImage +
                                     " image.bin && mv other.bin " + kImage),
            0);
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), exited(1, tool ? kBegin : "", param.err));
  EXPECT_TRUE(same_files(snapshot(dir.work()),
                         {{"image.bin", kImageContent}, {kImage, other}}));
}

INSTANTIATE_TEST_SUITE_P(ByAnotherUser, ImageRenamedBetweenTheStepsTest,
                         ::testing::ValuesIn(kImagesRenamedBetweenTheSteps),
                         [](const auto& info) { return info.param.name; });

// A setgid project directory of group 3333, and a private image of its
// owner's group 2000: while root splits it, the temporary file is root's
// alone; afterwards the image and the new header file are the owner's, of
// group 2000, with the image's bits. A member of group 3333 reads neither,
// at any time.
TEST_F(OtherUsersTest, SetgidDirectoryShowsAPrivateImageToNobody) {
  give(dir.work(), 0, kSharedGroup, 02775);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kOwner, kOwnersGroup, 0640);
  ASSERT_FALSE(can_read(kSharedGroupMember, dir.path(kImage)));
  RunOptions options;
  options.faults = {kStopInTheCopy};
  options.umask = 022;
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(run.wait_until_stopped());
  EXPECT_EQ(owner_and_mode(dir.path(kTemp)), "0:3333 0600");
  EXPECT_FALSE(can_read(kSharedGroupMember, dir.path(kTemp)));
  EXPECT_EQ(owner_and_mode(dir.path(kHeader)), "1000:2000 0640");
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  for (const std::string& name : {kImage, kHeader}) {
    EXPECT_EQ(owner_and_mode(dir.path(name)), "1000:2000 0640") << name;
    EXPECT_FALSE(can_read(kSharedGroupMember, dir.path(name))) << name;
    EXPECT_TRUE(can_read(kOwnersGroupMember, dir.path(name))) << name;
  }
}

// Run by the image's owner, whose only group is the directory's: the image's
// group cannot be given, so its group's bits go rather than stay for group
// 3333.
TEST_F(OtherUsersTest, GroupThatCannotBeGivenLosesItsBits) {
  give(dir.work(), 0, kSharedGroup, 02775);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kOwner, kOwnersGroup, 0640);
  RunOptions options;
  options.user = User{kOwner, kSharedGroup, {}};
  options.umask = 022;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
  for (const std::string& name : {kImage, kHeader}) {
    EXPECT_EQ(owner_and_mode(dir.path(name)), "1000:3333 0600") << name;
    EXPECT_FALSE(can_read(kSharedGroupMember, dir.path(name))) << name;
  }
}

// An image of mode 0060 that its owner cannot read, split by a member of
// its group, with and without a header file there: the flushes go through
// the files the run holds, never a new open by name, so the split is done
// and nothing false is said.
TEST_F(OtherUsersTest, ImageThatItsOwnerCannotReadIsSplitByItsGroup) {
  give(dir.work(), kOwnersGroupMember.uid, kOwnersGroup, 0755);
  for (bool header_there : {false, true}) {
    SCOPED_TRACE(header_there ? "with a header file" : "without");
    write_file(dir.path(kImage), kImageContent);
    give(dir.path(kImage), kOwner, kOwnersGroup, 0060);
    if (header_there) {
      write_file(dir.path(kHeader), "an older header.");
      give(dir.path(kHeader), kOwnersGroupMember.uid, kOwnersGroup, 0600);
    }
    RunOptions options;
    options.user = kOwnersGroupMember;
    options.umask = 022;
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
    EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
    EXPECT_EQ(owner_and_mode(dir.path(kImage)), "1002:2000 0060");
    fs::remove(dir.path(kHeader));
  }
}

// A leftover logo_temp.bin that nobody cannot open, in nobody's directory,
// where nobody splits: nobody's own of mode 0000 goes, as any leftover;
// nobody's own whose bits shut it out otherwise (a run under way may have
// given them), and another user's, which may be in use, are refused for
// what they are, and left as they are.
TEST_F(OtherUsersTest, ShutLeftoverGoesOnlyIfItIsTheRunnersOwn) {
  give(dir.work(), kNobody.uid, kNobody.gid, 0777);
  RunOptions as_nobody;
  as_nobody.unprivileged = true;
  struct Leftover {
    User owner;
    mode_t mode;
    std::string refusal;  // "" where it goes
  };
  const Leftover leftovers[] = {
      {kNobody, 0000, ""},
      {kNobody, 0060,
       "cannot be read by its owner, and may be in use by another run"},
      {kSharedGroupMember, 0000,
       "is another user's, and may be in use by that user's run"},
  };
  for (const Leftover& leftover : leftovers) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", leftover.mode);
    SCOPED_TRACE("uid " + std::to_string(leftover.owner.uid) + " " + mode);
    write_file(dir.path(kImage), kImageContent);
    give(dir.path(kImage), kNobody.uid, kNobody.gid, 0644);
    write_file(dir.path(kTemp), "left by a run that was killed");
    give(dir.path(kTemp), leftover.owner.uid, leftover.owner.gid,
         leftover.mode);
    const std::string before = owner_and_mode(dir.path(kTemp));
    Outcome outcome = dir.run(PARSE_LOGO_BIN_TOOL, as_nobody);
    if (leftover.refusal.empty()) {
      EXPECT_EQ(outcome, exited(0, kBegin + kEnd));
      EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
    } else {
      EXPECT_EQ(outcome, exited(1, kBegin + "Open the file failure...\r\n",
                                "The file \"" + kTemp + "\" " +
                                    leftover.refusal +
                                    ": I leave it as it is\r\n"));
      // The header file that the run created goes with its failure.
      EXPECT_TRUE(same_files(
          snapshot(dir.work()),
          {{kImage, kImageContent}, {kTemp, "left by a run that was killed"}}));
      EXPECT_EQ(owner_and_mode(dir.path(kTemp)), before);
    }
    for (const std::string& name : {kImage, kHeader, kTemp})
      fs::remove(dir.path(name));
  }
}

// With fs.protected_hardlinks=0, mallory gives victor's private file of mode
// 0000 a second name, logo_temp.bin, in her directory: victor's split there
// takes that name away, never opening or changing his file.
TEST_F(OtherUsersTest, PrivateFileLinkedAsTheTemporaryFileLosesThatNameAlone) {
  const std::string secret = "victor's private data\n";
  const std::string privates = victors_private_file("private.bin", secret);
  give(base() + "/private", kVictor, kVictor, 0711);  // as a home directory
  give(privates, kVictor, kVictor, 0000);
  give(dir.work(), kMallory, kMallory, 0777);
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kVictor, kVictor, 0644);
  {
    KernelSetting hard_links("protected_hardlinks", "0");
    if (!hard_links.set()) GTEST_SKIP() << "cannot set protected_hardlinks";
    ASSERT_EQ(run_as(kMalloryUser,
                     "ln '" + privates + "' '" + dir.path(kTemp) + "'"),
              0);
  }
  RunOptions as_victor;
  as_victor.user = kVictorUser;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_victor), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
  EXPECT_EQ(owner_and_mode(privates), "1004:1004 0000");
  EXPECT_EQ(read_file(privates), secret);
}

// The set-user-ID and set-group-ID bits of another user's program, split or
// rebuilt by someone else: as `cp -p` keeps them, the set-user-ID bit stays
// only on a file that keeps the image's owner, the set-group-ID bit only
// where owner and group are both kept; a new header file never gets them.
// Else mallory's program would run as victor, or as root.
enum class Runner { kRoot, kVictor, kVictorInTeam, kRootOfAUserNamespace };
struct SetIdCase {
  const char* name;
  Runner runner;
  bool rebuild;              // rebuild_logo_image, else the split
  unsigned directory_group;  // the directory: mallory's 0777, or
  mode_t directory_mode;     //   victor's, of the team
  unsigned image_group;      // the image is mallory's
  mode_t image_mode;
  bool header_through_roots_link;  // a header file created through it
  std::string image_after;         // "uid:gid mode"
  std::string header_after;        // "" for none
};

const SetIdCase kSetIdCases[] = {
    {"VictorSplitsMallorysProgram", Runner::kVictor, false, kMallory, 0777,
     kMallory, 04777, false, "1004:1004 0707", "1004:1004 0705"},
    {"VictorRebuildsMallorysProgram", Runner::kVictor, true, kMallory, 0777,
     kMallory, 04777, false, "1004:1004 0707", ""},
    {"VictorSplitsInATeamDirectory", Runner::kVictorInTeam, false, kTeam, 02775,
     kTeam, 06775, false, "1004:3333 0775", "1004:3333 0755"},
    {"RootKeepsTheOwnerAndTheBits", Runner::kRoot, false, kMallory, 0777,
     kMallory, 06777, false, "1003:1003 6777", "1003:1003 0755"},
    {"RootRebuildKeepsTheOwnerAndTheBits", Runner::kRoot, true, kMallory, 0777,
     kMallory, 06777, false, "1003:1003 6777", ""},
    {"HeaderThroughRootsOwnLink", Runner::kRoot, false, 0, 0755, kMallory,
     04777, true, "1003:1003 4777", "0:0 0705"},
    {"RootOfAUserNamespaceWithoutMallory", Runner::kRootOfAUserNamespace, false,
     kMallory, 0777, kMallory, 04777, false, "0:0 0707", "0:0 0705"},
};

void PrintTo(const SetIdCase& param, std::ostream* os) { *os << param.name; }

class SetIdBitsTest : public OtherUsersTest,
                      public ::testing::WithParamInterface<SetIdCase> {};

TEST_P(SetIdBitsTest, StayOnlyWithTheirOwner) {
  const SetIdCase& param = GetParam();
  const unsigned directory_owner = param.directory_group == kTeam ? kVictor
                                   : param.directory_group == 0   ? 0
                                                                  : kMallory;
  give(dir.work(), directory_owner, param.directory_group,
       param.directory_mode);
  const std::string roots = roots_directory();
  if (param.header_through_roots_link)
    fs::create_symlink(roots + "/header.bin", dir.path(kHeader));
  Snapshot expected = split_of(kImageContent);
  if (param.rebuild) {
    for (const auto& [name, content] : expected) {
      write_file(dir.path(name), content);
      give(dir.path(name), kMallory, param.image_group, param.image_mode);
    }
    expected = {{kImage, kImageContent}};
  } else {
    write_file(dir.path(kImage), kImageContent);
    give(dir.path(kImage), kMallory, param.image_group, param.image_mode);
  }
  const std::string program =
      param.rebuild ? REBUILD_LOGO_IMAGE : PARSE_LOGO_BIN_TOOL;
  RunOptions options;
  options.umask = 022;
  switch (param.runner) {
    case Runner::kRoot:
      break;
    case Runner::kVictor:
      options.user = kVictorUser;
      break;
    case Runner::kVictorInTeam:
      options.user = User{kVictor, kVictor, {kTeam}};
      break;
    case Runner::kRootOfAUserNamespace:
      if (std::system("unshare --user --map-root-user true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a user namespace here";
      options.launcher = {"unshare", "--user", "--map-root-user"};
      break;
  }
  Outcome outcome = dir.run(program, options);
  EXPECT_EQ(outcome.exit_code, 0);
  // Root meant to give mallory's owner there, and could not: it says so.
  EXPECT_EQ(outcome.err, param.runner == Runner::kRootOfAUserNamespace
                             ? not_given(kHeader, "Invalid argument") +
                                   not_given(kImage, "Invalid argument")
                             : "");
  EXPECT_EQ(outcome.out, param.rebuild ? "merge file0_name:" + kHeader +
                                             "merge file1_name:" + kImage + "\n"
                                       : kBegin + kEnd);
  EXPECT_EQ(owner_and_mode(dir.path(kImage)), param.image_after);
  if (param.header_through_roots_link) {
    EXPECT_EQ(read_file(roots + "/header.bin"), kHeaderContent);
    EXPECT_EQ(owner_and_mode(roots + "/header.bin"), param.header_after);
    expected[kHeader] = "<symlink to " + roots + "/header.bin>";
  } else if (!param.header_after.empty()) {
    EXPECT_EQ(owner_and_mode(dir.path(kHeader)), param.header_after);
  }
  EXPECT_TRUE(same_files(snapshot(dir.work()), expected));
}

INSTANTIATE_TEST_SUITE_P(OfMallorysProgram, SetIdBitsTest,
                         ::testing::ValuesIn(kSetIdCases),
                         [](const auto& info) { return info.param.name; });

// With fs.protected_hardlinks at 0, mallory gives victor's set-user-ID
// program a second name in her own directory, as the image, beside a header
// file of hers. Root's rebuild there gives the result victor's owner, but
// not the bits that would run her bytes as victor; his program stays whole.
TEST_F(OtherUsersTest, RebuildGivesNoSetIdBitsToAnotherUsersHeader) {
  KernelSetting hard_links("protected_hardlinks", "0");
  if (!hard_links.set()) GTEST_SKIP() << "cannot set protected_hardlinks";
  const std::string program = victors_private_file("program", kImageContent);
  give(base() + "/private", kVictor, kVictor, 0711);  // as a home directory
  give(program, kVictor, kVictor, 06755);
  give(dir.work(), kMallory, kMallory, 0755);
  const std::string mallorys = "mallory wrote it";
  ASSERT_EQ(mallorys.size(), std::size_t{LOGO_HEADER_SIZE});
  ASSERT_EQ(run_as(kMalloryUser, "ln '" + program + "' '" + dir.path(kImage) +
                                     "' && printf '" + mallorys + "' > '" +
                                     dir.path(kHeader) + "'"),
            0);
  EXPECT_EQ(dir.run(REBUILD_LOGO_IMAGE),
            exited(0, "merge file0_name:" + kHeader + "merge file1_name:" +
                          kImage + "\n"));
  EXPECT_TRUE(same_files(
      snapshot(dir.work()),
      {{kImage, mallorys + kImageContent}}));
  EXPECT_EQ(owner_and_mode(dir.path(kImage)), "1004:1004 0755");
  EXPECT_EQ(read_file(program), kImageContent);
  EXPECT_EQ(owner_and_mode(program), "1004:1004 6755");
}

std::string access_list_of(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return "<none: " + std::string(std::strerror(errno)) + ">";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string result = text ? text : "<unreadable>";
  acl_free(text);
  acl_free(acl);
  return result;
}

// An image readable by one more user through its access list, and by
// nobody of its group: after root splits it, the image and the header file
// have that list, as before.
TEST_F(OtherUsersTest, AccessListIsKept) {
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), kOwner, kOwnersGroup, 0640);
  acl_t acl = acl_from_text("u::rw-,u:1001:r--,g::---,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  int set = acl_set_file(dir.path(kImage).c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  if (set != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  const std::string list = access_list_of(dir.path(kImage));
  const User reader{1001, 4444, {}};
  ASSERT_TRUE(can_read(reader, dir.path(kImage)));
  ASSERT_FALSE(can_read(kOwnersGroupMember, dir.path(kImage)));
  RunOptions options;
  options.umask = 022;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  for (const std::string& name : {kImage, kHeader}) {
    EXPECT_EQ(access_list_of(dir.path(name)), list) << name;
    EXPECT_EQ(owner_and_mode(dir.path(name)), "1000:2000 0640") << name;
    EXPECT_TRUE(can_read(reader, dir.path(name))) << name;
    EXPECT_FALSE(can_read(kOwnersGroupMember, dir.path(name))) << name;
  }
}

// An image that anyone may read and write, and user 1001 through its access
// list too, split under umask 077: the new header file is at no moment open
// to anyone but its owner, not even when the run is killed just before it
// gets its bits (the list was set first, as wide as the image's).
TEST_F(OtherUsersTest, NewHeaderFileIsNeverWiderThanTheUmaskAllows) {
  write_file(dir.path(kImage), kImageContent);
  give(dir.path(kImage), 0, 0, 0666);
  if (!set_access_list(dir.path(kImage),
                       "u::rw-,u:1001:rw-,g::rw-,m::rw-,o::rw-"))
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  const User named{1001, 4444, {}};
  ASSERT_TRUE(can_read(named, dir.path(kImage)));
  for (int signal_number : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    fs::remove(dir.path(kHeader));
    RunOptions options;
    options.umask = 077;
    options.faults = {{"fchmod", kHeader, 0, "", signal_number}};
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options),
              killed_by(signal_number, kBegin));
    ASSERT_TRUE(fs::exists(dir.path(kHeader)));
    EXPECT_EQ(status_of(dir.path(kHeader)).st_mode & 077, 0u);
    EXPECT_FALSE(can_read(named, dir.path(kHeader)));
    EXPECT_FALSE(can_read(kNobody, dir.path(kHeader)));
  }
  fs::remove(dir.path(kHeader));
  RunOptions options;
  options.umask = 077;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  EXPECT_EQ(access_list_of(dir.path(kHeader)),
            "user::rw-,user:1001:rw-,group::rw-,mask::---,other::---");
  EXPECT_FALSE(can_read(named, dir.path(kHeader)));
}

// Root splits a user's image with an access list, and one of the calls that
// give a file its owner, bits or list fails (as a file server that
// squashes root refuses them): the split is done, status 0, the file is
// left narrower, never wider, and one line says which file lacks them.
struct LostPermissions {
  const char* name;
  Fault fault;
  const char* program;
  std::string image_after, header_after;  // "uid:gid mode"
  std::string err;
};

const LostPermissions kLostPermissions[] = {
    {"ImagesOwner",
     {"fchown", kTemp, 0, "EPERM"},
     PARSE_LOGO_BIN_TOOL,
     "0:2000 0640",
     "1000:2000 0640",
     not_given(kImage, "Operation not permitted")},
    {"HeaderFilesOwner",
     {"fchown", kHeader, 0, "EPERM"},
     PARSE_LOGO_BIN_TOOL,
     "1000:2000 0640",
     "0:2000 0640",
     not_given(kHeader, "Operation not permitted")},
    {"ImagesBits",
     {"fchmod", kTemp, 0, "EIO"},
     PARSE_LOGO_BIN_TOOL,
     "1000:2000 0640",
     "1000:2000 0640",
     not_given(kImage, "Input/output error")},
    {"HeaderFilesAccessList",
     {"fsetxattr", kHeader, 0, "EPERM"},
     PARSE_LOGO_BIN_TOOL,
     "1000:2000 0640",
     "1000:2000 0600",
     not_given(kHeader, "Operation not permitted")},
    {"ThroughTheLibrary",
     {"fsetxattr", kTemp, 0, "EPERM"},
     SPLIT_FILES,
     "1000:2000 0600",
     "1000:2000 0640",
     "not given \"" + kImage + "\": Operation not permitted\n"},
    {"RebuiltImagesOwner",
     {"fchown", kTemp, 0, "EPERM"},
     REBUILD_LOGO_IMAGE,
     "0:2000 0640",
     "",
     not_given(kImage, "Operation not permitted")},
};

void PrintTo(const LostPermissions& lost, std::ostream* os) {
  *os << lost.name;
}

class LostPermissionsTest
    : public OtherUsersTest,
      public ::testing::WithParamInterface<LostPermissions> {};

TEST_P(LostPermissionsTest, AreSaidInOneLine) {
  const LostPermissions& param = GetParam();
  const bool rebuild = param.program == std::string(REBUILD_LOGO_IMAGE);
  const Snapshot files =
      rebuild ? split_of(kImageContent) : Snapshot{{kImage, kImageContent}};
  for (const auto& [name, content] : files) {
    write_file(dir.path(name), content);
    give(dir.path(name), kOwner, kOwnersGroup, 0640);
    if (!set_access_list(dir.path(name),
                         "u::rw-,u:1001:r--,g::r--,m::r--,o::---"))
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  }
  RunOptions options;
  options.umask = 022;
  options.faults = {param.fault};
  if (param.program == std::string(SPLIT_FILES))
    options.args = {kImage, kHeader};
  Outcome outcome = dir.run(param.program, options);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, param.err);
  EXPECT_TRUE(same_files(
      snapshot(dir.work()),
      rebuild ? Snapshot{{kImage, kImageContent}} : split_of(kImageContent)));
  EXPECT_EQ(owner_and_mode(dir.path(kImage)), param.image_after);
  if (!rebuild) {
    EXPECT_EQ(owner_and_mode(dir.path(kHeader)), param.header_after);
  }
  const User reader{1001, 4444, {}};
  for (const std::string& name : {kImage, kHeader}) {
    if (fs::exists(dir.path(name)) &&
        owner_and_mode(dir.path(name)).find("0600") != std::string::npos) {
      EXPECT_FALSE(can_read(reader, dir.path(name))) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WhenACallFails, LostPermissionsTest,
                         ::testing::ValuesIn(kLostPermissions),
                         [](const auto& info) { return info.param.name; });

// A directory whose default access list lets user 1001 in, and a private
// image moved there with no list of its own: the new files take the
// directory's list as they are created, and must lose it when they get
// the image's permissions, so that 1001 reads neither the image nor the
// header file afterwards, as it could not before.
TEST_F(OtherUsersTest, DirectoryDefaultAccessListOpensNoPrivateImage) {
  give(dir.work(), 0, 0, 0755);
  acl_t acl = acl_from_text("u::rwx,u:1001:rwx,g::r-x,m::rwx,o::r-x");
  ASSERT_NE(acl, nullptr);
  int set = acl_set_file(dir.work().c_str(), ACL_TYPE_DEFAULT, acl);
  acl_free(acl);
  if (set != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  const std::string moved_in = base() + "/image";
  write_file(moved_in, kImageContent);
  fs::rename(moved_in, dir.path(kImage));
  give(dir.path(kImage), kOwner, kOwnersGroup, 0640);
  const User reader{1001, 4444, {}};
  ASSERT_FALSE(can_read(reader, dir.path(kImage)));
  RunOptions options;
  options.umask = 022;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  for (const std::string& name : {kImage, kHeader}) {
    EXPECT_EQ(owner_and_mode(dir.path(name)), "1000:2000 0640") << name;
    EXPECT_FALSE(can_read(reader, dir.path(name))) << name;
    EXPECT_EQ(access_list_of(dir.path(name)), "user::rw-,group::r--,other::---")
        << name;
  }
}

// A drop box: a directory that its users may write and search but not
// read, so that it cannot be locked. Runs there as nobody take turns to
// their last step, as they would one after the other.
class DropBoxTest : public OtherUsersTest {
 protected:
  void SetUp() override {
    OtherUsersTest::SetUp();
    if (IsSkipped()) return;
    as_nobody.unprivileged = true;
  }

  void write_for_nobody(const std::string& name, const std::string& content) {
    write_file(dir.path(name), content);
    give(dir.path(name), kNobody.uid, kNobody.gid, 0666);
  }

  void close_the_box() { fs::permissions(dir.work(), fs::perms(0333)); }

  Snapshot files() {
    fs::permissions(dir.work(), fs::perms(0755));
    return snapshot(dir.work());
  }

  // Splits of two images in the box through the library, a.bin and
  // b.bin: the one of a.bin started, as nobody, and stopped in its copy.
  Process start_stopped_split_of_a() {
    RunOptions first = as_nobody;
    first.args = {"a.bin", "a.header"};
    first.faults = {kStopInTheCopy};
    Process split_a = dir.start(SPLIT_FILES, first);
    EXPECT_TRUE(split_a.wait_until_stopped());
    return split_a;
  }
  RunOptions split_of_b(RunOptions options) {
    options.args = {"b.bin", "b.header"};
    return options;
  }
  // Both images split, each into its own header file and body.
  void expect_both_split() {
    EXPECT_TRUE(
        same_files(files(), {{"a.bin", a.substr(LOGO_HEADER_SIZE)},
                             {"a.header", a.substr(0, LOGO_HEADER_SIZE)},
                             {"b.bin", b.substr(LOGO_HEADER_SIZE)},
                             {"b.header", b.substr(0, LOGO_HEADER_SIZE)}}));
  }

  RunOptions as_nobody;
  const std::string a = sample_bytes(3 * COPY_BUFFER_SIZE, 1);
  const std::string b = sample_bytes(3 * COPY_BUFFER_SIZE, 2);
};

// A rebuild held up after its rename, before the removal of the header
// file, and a split started meanwhile: the split waits for the rebuild's
// last step, then splits the rebuilt image.
TEST_F(DropBoxTest, SplitWaitsForTheEndOfARebuild) {
  write_for_nobody(kHeader, "HEADER-16-BYTES!");
  write_for_nobody(kImage, "body\n");
  close_the_box();
  RunOptions held = as_nobody;
  held.faults = {{"unlink", kHeader, 0, "", SIGSTOP}};
  expect_turns(dir,
               {REBUILD_LOGO_IMAGE, held,
                exited(0, "merge file0_name:" + kHeader +
                              "merge file1_name:" + kImage + "\n")},
               {PARSE_LOGO_BIN_TOOL, as_nobody, exited(0, kBegin + kEnd)},
               kImage, kNobody.uid);
  EXPECT_EQ(files(),
            (Snapshot{{kHeader, "HEADER-16-BYTES!"}, {kImage, "body\n"}}));
}

// Two images in one drop box, split at once through the library: the
// operations never share the temporary file.
TEST_F(DropBoxTest, TwoImagesNeverShareTheTemporaryFile) {
  write_for_nobody("a.bin", a);
  write_for_nobody("b.bin", b);
  close_the_box();
  Process split_a = start_stopped_split_of_a();
  Process split_b = dir.start(SPLIT_FILES, split_of_b(as_nobody));
  // It waits for the lock of logo_temp.bin, which split_a holds.
  EXPECT_TRUE(wait_until_it_waits_for_a_lock(split_b));
  split_a.signal(SIGCONT);
  EXPECT_EQ(split_a.wait(), exited(0, ""));
  EXPECT_EQ(split_b.wait(), exited(0, ""));
  expect_both_split();
}

// Two users' images in one drop box, split at once through the library:
// each operation locks its own image, so only the lock of the temporary
// file keeps them apart, and the second user cannot open the first one's
// (owner-only) to wait for it. It never removes it as a leftover (the
// first operation's rename would then take the second's file for its
// own): it refuses, with its image whole, and splits once tried again.
TEST_F(DropBoxTest, TwoUsersNeverShareTheTemporaryFile) {
  const User other{1001, 1001, {}};
  write_for_nobody("a.bin", a);
  write_file(dir.path("b.bin"), b);
  give(dir.path("b.bin"), other.uid, other.gid, 0666);
  close_the_box();
  Process split_a = start_stopped_split_of_a();
  RunOptions as_other;
  as_other.user = other;
  EXPECT_EQ(dir.run(SPLIT_FILES, split_of_b(as_other)),
            exited(1, "",
                   "refused \"logo_temp.bin\": another user's temporary "
                   "file, which may be in use\n"));
  split_a.signal(SIGCONT);
  EXPECT_EQ(split_a.wait(), exited(0, ""));
  EXPECT_EQ(dir.run(SPLIT_FILES, split_of_b(as_other)), exited(0, ""));
  expect_both_split();
}

// A drop box that root can read and its user cannot: root's run locks the
// directory, the user's cannot and locks the image. A run of each, at
// once, must still take turns: the user's waits for root's, as it would
// for a run of its own, then splits the body again, rather than take root's
// unreadable logo_temp.bin for a leftover.
TEST_F(DropBoxTest, RunsOfRootAndOfItsUserTakeTurns) {
  write_for_nobody(kImage, kImageContent);
  close_the_box();
  RunOptions held;  // root's
  held.faults = {kStopInTheCopy};
  expect_turns(dir, {PARSE_LOGO_BIN_TOOL, held, exited(0, kBegin + kEnd)},
               {PARSE_LOGO_BIN_TOOL, as_nobody, exited(0, kBegin + kEnd)},
               kImage, 0);
  EXPECT_TRUE(
      same_files(files(), split_of(kImageContent.substr(LOGO_HEADER_SIZE))));
}

// Two images of one user's in a drop box, split at once through the
// library: a.bin of mode 0060, which the user writes through its group, is
// held just after its temporary file got those bits. The split of b.bin
// never widens that file, which its owner cannot open: it refuses, and the
// split of a.bin ends with the image's own bits.
TEST_F(DropBoxTest, PendingTemporaryFileOfTheSameUserIsNeverWidened) {
  const User& user = kOwnersGroupMember;
  write_file(dir.path("a.bin"), a);
  give(dir.path("a.bin"), kOwner, kOwnersGroup, 0060);
  write_file(dir.path("b.bin"), b);
  give(dir.path("b.bin"), user.uid, user.gid, 0600);
  close_the_box();
  RunOptions as_user;
  as_user.user = user;
  RunOptions first = as_user;
  first.args = {"a.bin", "a.header"};
  first.faults = {{"fsync", kTemp, 0, "", SIGSTOP}};
  Process split_a = dir.start(SPLIT_FILES, first);
  ASSERT_TRUE(split_a.wait_until_stopped());
  ASSERT_EQ(owner_and_mode(dir.path(kTemp)), "1002:2000 0060");
  RunOptions second = split_of_b(as_user);
  second.timeout_seconds = 10;  // a wait for split_a would be a hang
  EXPECT_EQ(dir.run(SPLIT_FILES, second),
            exited(1, "",
                   "refused \"" + kTemp +
                       "\": a temporary file that its owner cannot read, "
                       "which may be in use\n"));
  split_a.signal(SIGCONT);
  EXPECT_EQ(split_a.wait(), exited(0, ""));
  EXPECT_EQ(owner_and_mode(dir.path("a.bin")), "1002:2000 0060");
  EXPECT_EQ(dir.run(SPLIT_FILES, split_of_b(as_user)), exited(0, ""));
  expect_both_split();
}

// A device under the image's name in a drop box is refused without being
// opened, as anywhere else: opening a device may act on it (a tape
// rewinds), not even by the lock that stands in for the directory's.
TEST_F(DropBoxTest, DeviceAtTheImageIsNeverOpened) {
  if (mknod(dir.path(kImage).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device: " << std::strerror(errno);
  close_the_box();
  RunOptions watched = as_nobody;
  watched.faults = {{"open", kImage, 0, "", SIGSTOP, "", /*may_miss=*/true}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, watched);
  const bool opened = run.wait_until_stopped();
  EXPECT_FALSE(opened) << "the device was opened";
  if (opened) run.signal(SIGCONT);
  EXPECT_EQ(run.wait(),
            exited(1, kBegin,
                   "The file \"" + kImage + "\" is not a regular file\r\n"));
  EXPECT_EQ(files(), (Snapshot{{kImage, "<special file>"}}));
}

// A file server's lease on the image: the first run breaks it and still
// holds the lock, so that a second run splits after it.
TEST_F(DropBoxTest, LeaseOnTheImageCostsNoLock) {
  write_for_nobody(kImage, kImageContent);
  LeaseHolder holder(dir.path(kImage), F_WRLCK);
  if (!holder.holds()) GTEST_SKIP() << "this file system grants no lease";
  close_the_box();
  RunOptions held = as_nobody;
  held.faults = {kStopInTheCopy};
  expect_turns(dir, {PARSE_LOGO_BIN_TOOL, held, exited(0, kBegin + kEnd)},
               {PARSE_LOGO_BIN_TOOL, as_nobody, exited(0, kBegin + kEnd)},
               kImage, kNobody.uid);
  // The first run's open broke the lease: the test tested a lease.
  EXPECT_TRUE(holder.broken());
  EXPECT_TRUE(
      same_files(files(), split_of(kImageContent.substr(LOGO_HEADER_SIZE))));
}

// A program that holds a lease on the header file and, when the lease is
// broken, renames a FIFO over its name: the run neither waits on the FIFO
// nor writes the file that is no longer under the name.
std::string fifo_path, header_path;  // for the holder's signal handler
TEST_F(OtherUsersTest, FifoRenamedOverALeasedHeaderFileIsRefused) {
  write_file(dir.path(kImage), kImageContent);
  write_file(dir.path(kHeader), "an older header.");
  fifo_path = dir.path("fifo");
  header_path = dir.path(kHeader);
  ASSERT_EQ(mkfifo(fifo_path.c_str(), 0644), 0);
  LeaseHolder holder(header_path, F_WRLCK,
                     [] { rename(fifo_path.c_str(), header_path.c_str()); });
  if (!holder.holds()) GTEST_SKIP() << "this file system grants no lease";
  RunOptions options;
  options.timeout_seconds = 20;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options),
            exited(1, kBegin,
                   "The file \"" + kHeader + "\" is not a regular file\r\n"));
  EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, kImageContent},
                                                {kHeader, "<special file>"}}));
}

// A header file whose links pass through the temporary file's name, as a
// link met on the way to a file elsewhere: nobody's own links in nobody's
// directory, which a run of nobody's trusts, are refused all the same,
// before the header file is written through them or the run removes
// logo_temp.bin as a leftover. Both commands.
TEST_F(OtherUsersTest, HeaderLinkThroughTheTemporaryFileNameIsRefused) {
  const std::string nobodys = base() + "/nobodys";
  fs::create_directories(nobodys);
  give(nobodys, kNobody.uid, kNobody.gid, 0755);
  give(dir.work(), kNobody.uid, kNobody.gid, 0755);
  write_file(nobodys + "/elsewhere.bin", "nobody's own file, kept as it is\n");
  give(nobodys + "/elsewhere.bin", kNobody.uid, kNobody.gid, 0644);
  ASSERT_EQ(run_as(kNobody, "cd '" + dir.work() + "' && ln -s '" + nobodys +
                                "/elsewhere.bin' " + kTemp + " && ln -s " +
                                kTemp + " " + kHeader),
            0);
  RunOptions as_nobody;
  as_nobody.unprivileged = true;
  const std::string refused =
      "The file \"" + kHeader + "\" has the name of the temporary file\r\n";
  for (const auto& [program, outcome] :
       {std::pair{PARSE_LOGO_BIN_TOOL, exited(1, kBegin, refused)},
        std::pair{REBUILD_LOGO_IMAGE, exited(1, "", refused)}}) {
    SCOPED_TRACE(program);
    write_file(dir.path(kImage), kImageContent);
    give(dir.path(kImage), kNobody.uid, kNobody.gid, 0644);
    const Snapshot inside = snapshot(dir.work());
    const Snapshot outside = snapshot(nobodys);
    EXPECT_EQ(dir.run(program, as_nobody), outcome);
    EXPECT_TRUE(same_files(snapshot(dir.work()), inside));
    EXPECT_TRUE(same_files(snapshot(nobodys), outside));
  }
}

// A header file that leads to the image's temporary file by another road to
// its directory, a bind mount, is refused as one that leads there directly.
TEST_F(OtherUsersTest, HeaderLinkToTheTemporaryFileThroughABindMount) {
  const std::string alias = base() + "/alias";
  fs::create_directories(alias);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(dir.work().c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "needs the right to bind-mount: " << std::strerror(errno);
  write_file(dir.path(kImage), kImageContent);
  fs::create_symlink(alias + "/" + kTemp, dir.path(kHeader));
  const Snapshot before = snapshot(dir.work());
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL),
            exited(1, kBegin,
                   "The file \"" + kHeader +
                       "\" has the name of the temporary file\r\n"));
  EXPECT_TRUE(same_files(snapshot(dir.work()), before));
  umount2(alias.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace parse_logo_bin::testing
