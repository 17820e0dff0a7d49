# Uses an installed tree as a user would: splits an image with the installed
# parse_logo_bin and rebuilds it with the installed rebuild_logo_image;
# builds the example clients with the CMake package and split_images again
# with pkg-config, and runs them (one directory has no image); builds and
# runs a multi-threaded host program. Checks that the manual pages, the
# CMake package and the .pc file all give the project's version.
#
#   cmake -DPREFIX=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX_COMPILER=...
#         -DVERSION=... [-DINSTALL_FROM=BUILD_DIR] [-DMAN_PAGES=OFF]
#         [-DTOOLCHAIN_FILE=... -DEMULATOR=PROGRAM;OPTION...]
#         -P installed_package_test.cmake
# With INSTALL_FROM, `cmake --install BUILD_DIR --prefix PREFIX` comes first.
# A tree for another system (Linux on ARM) has its clients built with
# TOOLCHAIN_FILE, and runs them and its commands under EMULATOR. MAN_PAGES
# OFF: the build made no manual pages (no go-md2man), and none is installed.
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
endfunction()

function(expect what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: got \"${actual}\", wanted \"${expected}\"")
  endif()
endfunction()

# Compares a file byte for byte with what it should hold (execute_process
# would turn the commands' "\r\n" into "\n").
function(expect_file what file expected)
  file(WRITE ${file}.expected "${expected}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${file}
                  ${file}.expected RESULT_VARIABLE different)
  if(different)
    file(READ ${file} actual HEX)
    file(READ ${file}.expected expected HEX)
    message(FATAL_ERROR "${what}: got ${actual}, wanted ${expected} (hex)")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(toolchain)
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
if(INSTALL_FROM)
  run(${CMAKE_COMMAND} --install ${INSTALL_FROM} --prefix ${PREFIX})
endif()

# The manual pages, gzipped, with the version in their footer; or, from a
# build that made none, none.
if(DEFINED MAN_PAGES AND NOT MAN_PAGES)
  file(GLOB pages ${PREFIX}/share/man/man1/*)
  if(pages)
    message(FATAL_ERROR "a build without manual pages installed ${pages}")
  endif()
  message(NOTICE "go-md2man is not installed: the build made no manual "
    "pages, and none is installed; their footers are not checked")
  set(pages)
else()
  set(pages parse_logo_bin rebuild_logo_image)
endif()
foreach(page IN LISTS pages)
  set(installed ${PREFIX}/share/man/man1/${page}.1.gz)
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
  execute_process(COMMAND gzip -dc ${installed} OUTPUT_VARIABLE text)
  string(REGEX MATCH
         "(^|\n)\\.TH [A-Z_]+ 1 \"[0-9-]+\" \"parse_logo_bin ([^\"]*)\""
         title "${text}")
  expect("the version in the footer of ${page}.1" "${CMAKE_MATCH_2}"
         ${VERSION})
endforeach()
file(GLOB config_version
     ${PREFIX}/lib*/cmake/parse_logo_bin/parse_logo_binConfigVersion.cmake
     ${PREFIX}/lib/*/cmake/parse_logo_bin/parse_logo_binConfigVersion.cmake)
file(STRINGS "${config_version}" version_line
     REGEX "set\\(PACKAGE_VERSION \"" LIMIT_COUNT 1)
expect("the CMake package's version" "${version_line}"
       "set(PACKAGE_VERSION \"${VERSION}\")")

# The two commands: a round trip.
set(run_dir ${WORK_DIR}/run)
file(MAKE_DIRECTORY ${run_dir})
set(image "0123456789abcdef, then the body of the logo image")
file(WRITE ${run_dir}/logo_no_compressed.bin "${image}")
execute_process(COMMAND ${EMULATOR} ${PREFIX}/bin/parse_logo_bin
                WORKING_DIRECTORY ${run_dir} RESULT_VARIABLE result
                OUTPUT_FILE ${WORK_DIR}/split_output)
file(READ ${run_dir}/logo_no_compressed_header.bin header)
file(READ ${run_dir}/logo_no_compressed.bin body)
expect("parse_logo_bin's status" "${result}" 0)
expect_file("parse_logo_bin's output" ${WORK_DIR}/split_output
            "begin create logo header file\r\nEnd create logo header file\r\n")
expect("the header file" "${header}" "0123456789abcdef")
expect("the body" "${body}" ", then the body of the logo image")
# Runs a program that joins the split image in run_dir back, as
# rebuild_logo_image does, and checks what it printed and left.
function(expect_rebuild program)
  set(notices "merge file0_name:logo_no_compressed_header.bin")
  string(APPEND notices "merge file1_name:logo_no_compressed.bin\n")
  execute_process(COMMAND ${EMULATOR} ${program}
                  WORKING_DIRECTORY ${run_dir} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output)
  file(READ ${run_dir}/logo_no_compressed.bin rebuilt)
  expect("${program}'s status" "${result}" 0)
  expect("${program}'s output" "${output}" "${notices}")
  expect("the image that ${program} rebuilt" "${rebuilt}" "${image}")
  if(EXISTS ${run_dir}/logo_no_compressed_header.bin)
    message(FATAL_ERROR "${program} left the header file")
  endif()
endfunction()
expect_rebuild(${PREFIX}/bin/rebuild_logo_image)

# The example clients, built with the CMake package, and split_images again
# with pkg-config.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake_clients
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_clients)
set(clients ${WORK_DIR}/cmake_clients/split_images)
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
  file(GLOB pc_dirs ${PREFIX}/lib*/pkgconfig ${PREFIX}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  execute_process(COMMAND ${PKG_CONFIG} --modversion parse_logo_bin
                  OUTPUT_VARIABLE pc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("the .pc file's version" "${pc_version}" ${VERSION})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs parse_logo_bin
                  RESULT_VARIABLE result OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("pkg-config --cflags --libs parse_logo_bin" "${result}" 0)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX_COMPILER} -std=c++17 ${SOURCE_DIR}/examples/split_images.cc
      ${flags} -o ${WORK_DIR}/pkg_config_split_images)
  list(APPEND clients ${WORK_DIR}/pkg_config_split_images)
else()
  message("pkg-config is not installed: the .pc file is not used")
endif()

# Each split_images goes on past a directory without an image, splits the
# other and rebuilds it.
file(MAKE_DIRECTORY ${WORK_DIR}/empty)
foreach(client ${clients})
  execute_process(COMMAND ${EMULATOR} ${client} ${WORK_DIR}/empty ${run_dir}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  file(READ ${run_dir}/logo_no_compressed_header.bin header)
  if(NOT result EQUAL 1 OR NOT header STREQUAL "0123456789abcdef" OR
     NOT errors MATCHES "No such file or directory")
    message(FATAL_ERROR "${client} did not go on: ${errors}")
  endif()
  run(${EMULATOR} ${client} --rebuild ${run_dir})
  file(READ ${run_dir}/logo_no_compressed.bin rebuilt)
  expect("the image that ${client} rebuilt" "${rebuilt}" "${image}")
endforeach()

# join_logo_image, a client of the tool's own step: what rebuild_logo_image
# does.
execute_process(COMMAND ${EMULATOR} ${PREFIX}/bin/parse_logo_bin
                WORKING_DIRECTORY ${run_dir} OUTPUT_QUIET)
expect_rebuild(${WORK_DIR}/cmake_clients/join_logo_image)

# A multi-threaded host program, built with the CMake package: sixteen
# threads of split-and-merge rounds leave its SIGINT handler and signal
# mask as it set them.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/threaded_host
    -B ${WORK_DIR}/threaded_host -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/threaded_host)
file(MAKE_DIRECTORY ${WORK_DIR}/threads)
run(${EMULATOR} ${WORK_DIR}/threaded_host/threaded_host ${WORK_DIR}/threads)
file(REMOVE_RECURSE ${WORK_DIR})
