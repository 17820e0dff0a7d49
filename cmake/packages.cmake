# The packages, made by CPack in the build directory (`cpack`): two Debian
# packages, parse-logo-bin (the commands) and libparse-logo-bin-dev (the
# library), and one tarball of the whole install tree. Configure with the
# preset `package` (prefix /usr, so that the library goes to the multiarch
# directory, and a Release build), or `package-arm64` and `package-armhf`
# for Linux on ARM. Their version is the project's. For Windows (the preset
# `windows-release`), two zips instead: windows_release.cmake.
#
# Two builds of one commit give the same bytes: every time in the packages
# is SOURCE_DATE_EPOCH, as given or else the date of the last commit
# (cpack_project_config.cmake), and no build path enters the binaries.
set(PARSE_LOGO_BIN_MAINTAINER
  "The parse_logo_bin authors <parse-logo-bin@example.org>"
  CACHE STRING "The packages' Maintainer: a name and an address")

set(CPACK_PACKAGE_NAME ${PARSE_LOGO_BIN_COMMANDS_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The parse_logo_bin authors")
set(CPACK_PACKAGE_CONTACT ${PARSE_LOGO_BIN_MAINTAINER})  # the Maintainer field
# What cpack does before each generator: the time of every file, and the
# target's architecture for dpkg-shlibdeps. What it does after (the tarball
# or the zips made again, sorted, from the same tree) is set below.
set(CPACK_PARSE_LOGO_BIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE
  ${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake)

set(CPACK_STRIP_FILES ON)
# The same modes whatever the umask of the machine that packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# Windows: two zips instead (windows_release.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_release.cmake)
  include(CPack)
  return()
endif()

# Linux: the .deb files and the tarball, made again by cpack_tarball.cmake.
# They hold the manual pages: cpack refuses a build that made none.
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PARSE_LOGO_BIN_MAN_PAGES ${PARSE_LOGO_BIN_MAN_PAGES})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_tarball.cmake)

# The packages' Debian architecture: the target's in a cross build (arm64,
# armhf), else this system's. It names the tarball too, whose name would be
# the same for every architecture otherwise; and dpkg-shlibdeps looks up
# the libraries the commands need among that architecture's (Debian
# multiarch: libc6:arm64 and so on).
include(${CMAKE_CURRENT_LIST_DIR}/debian_architecture.cmake)
if(PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE})
  set(CPACK_SYSTEM_NAME Linux-${PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE})
  set(CPACK_PARSE_LOGO_BIN_DEB_HOST_ARCH ${PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE})
endif()

# Debian: one package per component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL commands development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMMANDS_PACKAGE_NAME ${PARSE_LOGO_BIN_COMMANDS_PACKAGE})
set(CPACK_DEBIAN_COMMANDS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_COMMANDS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMMANDS_DESCRIPTION
"split a logo image into its 16-byte header and its body
parse_logo_bin, run in a directory that holds logo_no_compressed.bin,
cuts the file's 16-byte header into logo_no_compressed_header.bin and
leaves only the body in the image; rebuild_logo_image joins them back.
.
Both replace a file in one flushed rename and wait for each other in one
directory, so that a crash, a kill or a power cut leaves the whole image
or the finished split.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME
  ${PARSE_LOGO_BIN_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# What a program linked with the static library needs besides it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libacl1-dev")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"split and join logo images from C++ programs
The C++17 library behind parse_logo_bin: functions that split a logo image
into its 16-byte header and its body, and join them back, with the tool's
guarantees (one flushed rename, a lock per directory), either throwing on
a failure or printing and exiting as the tool does.
.
This package holds the header, the static library, a CMake package
(find_package(parse_logo_bin)) and a pkg-config file.")

# The tarball: the whole tree, both components in one.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

include(CPack)
