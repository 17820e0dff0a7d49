# Run by cpack once the ZIP generator has made the Windows zips, one per
# component (CPACK_POST_BUILD_SCRIPTS; see windows_release.cmake). Makes
# each again with Info-ZIP's zip from its component's tree, so that two
# builds give the same bytes whatever their file system, user, umask, time
# or time zone: one folder named as the zip holds the tree; its entries are
# in name order (a folder's name before those in it); every file and folder
# has the time SOURCE_DATE_EPOCH (cpack_project_config.cmake), which a zip
# keeps as a local time without a zone, here UTC's; the modes are 755 for
# folders and commands, 644 for the rest; and no extra field carries an
# owner or another time (zip -X).
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
find_program(PARSE_LOGO_BIN_ZIP zip)
if(NOT PARSE_LOGO_BIN_ZIP)
  message(FATAL_ERROR "zip is not installed (Debian's package zip): the "
    "zips cannot be made again the same from build to build")
endif()
set(ENV{TZ} UTC0)
set(ENV{LC_ALL} C)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  string(REGEX REPLACE "\\.zip$" "" name ${name})
  set(tree)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    if(name STREQUAL CPACK_ARCHIVE_${upper}_FILE_NAME)
      set(tree ${CPACK_TEMPORARY_DIRECTORY}/${component})
    endif()
  endforeach()
  if(NOT tree)
    message(FATAL_ERROR "${package}: no component has this name")
  endif()
  set(stage ${CPACK_TOPLEVEL_DIRECTORY}/zip-again)
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  file(COPY ${tree}/ DESTINATION ${stage}/${name})
  file(REMOVE ${package})
  execute_process(
    COMMAND chmod -R a=rX,u+w ${name}
    COMMAND_ERROR_IS_FATAL ANY
    WORKING_DIRECTORY ${stage})
  execute_process(
    COMMAND find ${name} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY
    WORKING_DIRECTORY ${stage})
  execute_process(
    COMMAND find ${name}
    COMMAND sed "s|/|\\x01|g"
    COMMAND sort
    COMMAND sed "s|\\x01|/|g"
    COMMAND ${PARSE_LOGO_BIN_ZIP} -X -9 -q -@ ${package}
    WORKING_DIRECTORY ${stage}
    RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0;0;0;0")
    message(FATAL_ERROR "could not make ${package} again: ${results}")
  endif()
  file(REMOVE_RECURSE ${stage})
endforeach()
