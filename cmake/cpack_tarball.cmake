# Run by cpack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS;
# see packages.cmake). Makes the tarball again from the same tree, so that
# two builds give the same bytes whatever their file system, user or time:
# the entries sorted by name, all owned by root (0:0), all of the time
# SOURCE_DATE_EPOCH (cpack_project_config.cmake), gzip'ed at the highest
# level without a name or a time stamp. The .deb files need none of this:
# the DEB generator sorts its entries, gives them to root and takes the
# time from SOURCE_DATE_EPOCH itself.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
get_filename_component(tree_parent ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
get_filename_component(tree ${CPACK_TEMPORARY_DIRECTORY} NAME)
foreach(tarball IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0
      --numeric-owner --mtime=@$ENV{SOURCE_DATE_EPOCH} --directory
      ${tree_parent} ${tree}
    COMMAND gzip -9 --no-name
    OUTPUT_FILE ${tarball}
    RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "could not make ${tarball} again: ${results}")
  endif()
endforeach()
