# Read by cpack before each generator (CPACK_PROJECT_CONFIG_FILE; see
# packages.cmake). Stops a build for Linux that made no manual pages. Sets,
# for the generators and the tools they run:
#
# SOURCE_DATE_EPOCH, the one time of every file in the packages, as
# Debian's reproducible builds want it: as given, else the date of the last
# commit of the sources, whoever owns them (a tree of git whose date git
# cannot read stops cpack), else, outside git, that of the newest entry of
# packaging/changelog. The DEB generator reads it itself;
# cpack_tarball.cmake gives it to the files of the tarball.
#
# DEB_HOST_ARCH, in a cross build: dpkg-shlibdeps then looks up the
# libraries of the commands among the target's, with the target's objdump.

# A build without go-md2man made no manual pages, which the packages must
# hold (lintian wants them; the commands' users read them).
if(DEFINED CPACK_PARSE_LOGO_BIN_MAN_PAGES
    AND NOT CPACK_PARSE_LOGO_BIN_MAN_PAGES)
  message(FATAL_ERROR "this build made no manual pages, since go-md2man was "
    "missing when it was configured: install it (on Debian: apt-get install "
    "go-md2man) and configure again before making the packages")
endif()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # Whoever owns the tree: git refuses a tree of another user (a checkout
  # of a build user, built by root) unless told it is safe, and the date
  # would then be the changelog's. Building the tree runs its code anyway;
  # trusting it for this one read gives nothing more away. Its real path,
  # the one git compares.
  file(REAL_PATH ${CPACK_PARSE_LOGO_BIN_SOURCE_DIR} source_dir)
  # A tree with a history of its own is read there alone: a broken one must
  # not give the date of a repository around it (a build directory's).
  set(git git -c safe.directory=${source_dir} log -1 --format=%ct)
  if(EXISTS ${source_dir}/.git)
    get_filename_component(parent ${source_dir} DIRECTORY)
    list(PREPEND git env GIT_CEILING_DIRECTORIES=${parent})
  endif()
  execute_process(
    COMMAND ${git}
    WORKING_DIRECTORY ${source_dir}
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_VARIABLE git_error)
  # A tree of git whose date cannot be read stops the build: another date
  # would give other packages.
  if((failed OR NOT epoch MATCHES "^[0-9]+$") AND EXISTS ${source_dir}/.git)
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH: git cannot read the date of "
      "the last commit in ${source_dir} (${failed}): ${git_error}"
      "Mend it, or set SOURCE_DATE_EPOCH to the sources' time in seconds")
  endif()
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS ${CPACK_PARSE_LOGO_BIN_SOURCE_DIR}/packaging/changelog
      trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
    execute_process(COMMAND date -d "${changelog_date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
  endif()
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH: no git history in "
      "${CPACK_PARSE_LOGO_BIN_SOURCE_DIR}, and no date in its "
      "packaging/changelog; set it to the sources' time in seconds")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

if(CPACK_PARSE_LOGO_BIN_DEB_HOST_ARCH)
  set(ENV{DEB_HOST_ARCH} ${CPACK_PARSE_LOGO_BIN_DEB_HOST_ARCH})
endif()
