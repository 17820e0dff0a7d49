# The Windows build (included from packages.cmake when building for
# Windows): a version resource in each .exe, and the release, two zips made
# by cpack (the preset `windows-release`):
#   parse-logo-bin-VERSION-windows-x86_64.zip: the two commands, README.txt,
#     LICENSE.txt and the manual in one folder, to unzip anywhere and run;
#   parse-logo-bin-devel-VERSION-windows-x86_64-mingw.zip: a prefix for
#     programs built against the library with MinGW-w64 (the header, the
#     static library, the CMake package and the pkg-config file), with the
#     same README.txt, LICENSE.txt and manual.
# The library is apart since only MinGW-w64's compiler can link it (its C++
# runtime, not Microsoft's), and those who run the commands need none of it.
# cpack_zip.cmake makes both zips again, the same bytes from every build.
enable_language(RC)

set(PARSE_LOGO_BIN_RELEASE_NAME
  parse-logo-bin-${PROJECT_VERSION}-windows-x86_64)
set(PARSE_LOGO_BIN_DEVELOPMENT_RELEASE_NAME
  parse-logo-bin-devel-${PROJECT_VERSION}-windows-x86_64-mingw)

# The version resource: the product, the command's description (its manual
# page's NAME line), the version, the copyright and the licence, as LICENSE
# names them.
file(STRINGS LICENSE licence_name LIMIT_COUNT 1)
set(PARSE_LOGO_BIN_LEGAL_COPYRIGHT
  "Copyright (c) ${PARSE_LOGO_BIN_COPYRIGHT}. ${licence_name}")
set(PARSE_LOGO_BIN_VENDOR ${CPACK_PACKAGE_VENDOR})
foreach(command parse_logo_bin rebuild_logo_image)
  file(STRINGS docs/${command}.1.md name_line
    REGEX "^${command} - " LIMIT_COUNT 1)
  if(NOT name_line)
    message(FATAL_ERROR "docs/${command}.1.md has no NAME line")
  endif()
  string(REGEX REPLACE "^${command} - " "" description "${name_line}")
  string(SUBSTRING "${description}" 0 1 first)
  string(SUBSTRING "${description}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(PARSE_LOGO_BIN_DESCRIPTION "${first}${rest}")
  set(PARSE_LOGO_BIN_COMMAND ${command})
  configure_file(packaging/windows/version.rc.in
    ${generated}/windows/${command}.rc @ONLY)
  target_sources(${command} PRIVATE ${generated}/windows/${command}.rc)
endforeach()

# README.txt, LICENSE.txt and the manual, with Windows line ends, in both
# zips. The manual is the pages' Markdown sources, which read as plain text
# in any editor (Windows has no man, and roff needs one): NAME.md, since
# the library's header leaves the files and guarantees to it too.
configure_file(packaging/windows/README.txt.in
  ${generated}/windows/README.txt @ONLY NEWLINE_STYLE CRLF)
set(windows_documents ${generated}/windows/README.txt)
foreach(source LICENSE docs/parse_logo_bin.1.md docs/rebuild_logo_image.1.md)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "^LICENSE$" "LICENSE.txt" name ${name})
  string(REGEX REPLACE "\\.1\\.md$" ".md" name ${name})
  file(READ ${source} text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${generated}/windows/${name} "${text}")
  list(APPEND windows_documents ${generated}/windows/${name})
endforeach()
foreach(component commands development)
  install(FILES ${windows_documents} DESTINATION . COMPONENT ${component})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  docs/parse_logo_bin.1.md docs/rebuild_logo_image.1.md)

# One zip per component, each holding one folder of its own name.
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL commands development)
set(CPACK_PACKAGE_FILE_NAME ${PARSE_LOGO_BIN_RELEASE_NAME})
set(CPACK_ARCHIVE_COMMANDS_FILE_NAME ${PARSE_LOGO_BIN_RELEASE_NAME})
set(CPACK_ARCHIVE_DEVELOPMENT_FILE_NAME
  ${PARSE_LOGO_BIN_DEVELOPMENT_RELEASE_NAME})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_zip.cmake)
