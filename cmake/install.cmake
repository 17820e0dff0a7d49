# What `cmake --install` puts where, in two components, one per Debian
# package: "commands" (the two commands, their manual pages) and
# "development" (the header, the static library, the CMake package and the
# pkg-config file). Each package's documentation directory holds the licence
# (copyright) and the changelog. Included from the top CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(PARSE_LOGO_BIN_COMMANDS_PACKAGE parse-logo-bin)
set(PARSE_LOGO_BIN_DEVELOPMENT_PACKAGE libparse-logo-bin-dev)
set(PARSE_LOGO_BIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/parse_logo_bin)
set(generated ${PROJECT_BINARY_DIR}/generated)

# Compresses `file` into `file`.gz as Debian wants it: at the highest level,
# with no name or time stamp inside, so that two builds give the same bytes.
# Where gzip is missing (a Windows build), the file stays as it is.
find_program(PARSE_LOGO_BIN_GZIP gzip)
function(parse_logo_bin_gzip file out_var)
  if(PARSE_LOGO_BIN_GZIP)
    execute_process(COMMAND ${PARSE_LOGO_BIN_GZIP} -9nc ${file}
      OUTPUT_FILE ${file}.gz RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "gzip ${file} failed: ${result}")
    endif()
    set(${out_var} ${file}.gz PARENT_SCOPE)
  else()
    set(${out_var} ${file} PARENT_SCOPE)
  endif()
endfunction()

# The commands and their manual pages. On Windows the commands lie at the
# top, beside README.txt and LICENSE.txt (windows_release.cmake), as a zip of
# command-line tools holds them, with the pages' Markdown sources in place of
# roff pages, and without the Debian documentation.
if(WIN32)
  set(PARSE_LOGO_BIN_COMMANDS_DIR .)
else()
  set(PARSE_LOGO_BIN_COMMANDS_DIR ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS parse_logo_bin rebuild_logo_image
  RUNTIME DESTINATION ${PARSE_LOGO_BIN_COMMANDS_DIR} COMPONENT commands)

# Each page's source is Markdown, docs/NAME.1.md, which go-md2man turns into
# roff at build time (where it was found: CMakeLists.txt); the page's footer
# names this version, and its date is that of the newest entry of
# packaging/changelog. No page is shipped pre-made, so none can drift from
# its source.
set(man_pages)
if(PARSE_LOGO_BIN_MAN_PAGES)
  file(STRINGS packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
      ", ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "packaging/changelog: no date in its newest entry")
  endif()
  list(FIND months ${CMAKE_MATCH_2} month)
  math(EXPR month "${month} + 1")
  if(month LESS 10)
    set(month 0${month})
  endif()
  set(PARSE_LOGO_BIN_RELEASE_DATE ${CMAKE_MATCH_3}-${month}-${CMAKE_MATCH_1})
  set(page_gzip)
  if(NOT WIN32)
    set(page_gzip ${PARSE_LOGO_BIN_GZIP})
  endif()
  foreach(page parse_logo_bin.1 rebuild_logo_image.1)
    set(page_file ${PROJECT_BINARY_DIR}/man/${page})
    set(installed_page ${page_file})
    set(outputs ${page_file})
    if(page_gzip)
      set(installed_page ${page_file}.gz)
      list(APPEND outputs ${installed_page})
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/docs/${page}.md
        -DOUTPUT=${page_file} -DGO_MD2MAN=${PARSE_LOGO_BIN_GO_MD2MAN}
        -DDATE=${PARSE_LOGO_BIN_RELEASE_DATE} -DVERSION=${PROJECT_VERSION}
        -DGZIP=${page_gzip}
        -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS docs/${page}.md cmake/man_page.cmake
      COMMENT "Making the manual page ${page} from docs/${page}.md"
      VERBATIM)
    list(APPEND man_pages ${installed_page})
    if(NOT WIN32)
      install(FILES ${installed_page}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT commands)
    endif()
  endforeach()
endif()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  packaging/changelog)

# The library, its header, its CMake package and its pkg-config file.
install(TARGETS parse_logo_bin_lib
  EXPORT parse_logo_binTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/parse_logo_bin.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT parse_logo_binTargets
  NAMESPACE parse_logo_bin::
  DESTINATION ${PARSE_LOGO_BIN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/parse_logo_binConfig.cmake.in
  ${generated}/parse_logo_binConfig.cmake
  INSTALL_DESTINATION ${PARSE_LOGO_BIN_CMAKE_DIR})
write_basic_package_version_file(
  ${generated}/parse_logo_binConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${generated}/parse_logo_binConfig.cmake
  ${generated}/parse_logo_binConfigVersion.cmake
  DESTINATION ${PARSE_LOGO_BIN_CMAKE_DIR} COMPONENT development)
# The .pc file finds the prefix from where it lies, so that an install with
# --prefix anywhere works.
file(RELATIVE_PATH PARSE_LOGO_BIN_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
# A sanitized library needs the sanitizers' runtimes wherever it is linked.
if(PARSE_LOGO_BIN_SANITIZE)
  set(PARSE_LOGO_BIN_PC_LINK_OPTIONS " -fsanitize=address,undefined")
endif()
configure_file(cmake/parse_logo_bin.pc.in ${generated}/parse_logo_bin.pc
  @ONLY)
install(FILES ${generated}/parse_logo_bin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The licence, in Debian's machine-readable copyright format, and the
# changelog, whose newest entry must be this version.
file(READ LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" notice "${licence}")
set(PARSE_LOGO_BIN_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1"
  licence_terms "${licence}")
string(REGEX REPLACE "\n+$" "" licence_terms "${licence_terms}")
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " PARSE_LOGO_BIN_LICENCE_TERMS "${licence_terms}")
configure_file(packaging/copyright.in ${generated}/doc/copyright @ONLY)
file(STRINGS packaging/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^parse-logo-bin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for version "
    "${PROJECT_VERSION} at its top: ${newest_entry}")
endif()
configure_file(packaging/changelog ${generated}/doc/changelog COPYONLY)
if(NOT WIN32)
  parse_logo_bin_gzip(${generated}/doc/changelog changelog)
  foreach(component commands development)
    string(TOUPPER ${component} upper)
    install(FILES ${generated}/doc/copyright ${changelog}
      DESTINATION
        ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PARSE_LOGO_BIN_${upper}_PACKAGE}
      COMPONENT ${component})
  endforeach()
endif()
