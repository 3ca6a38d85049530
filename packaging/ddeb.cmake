# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS). The
# debug-symbols package it makes lists its files in md5sums under the paths
# they had while they were packed, so that `dpkg --verify` finds none of them,
# and it has no documentation directory. It is repacked here as Debian's own
# -dbgsym packages are: md5sums relative to the root, the .debug files not
# executable, and /usr/share/doc/<package> a link to the documentation of the
# package it serves, built from the same source and depended on in the same
# version.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_PACKAGE_DIRECTORY}/_ddeb_tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  set(md5sums "")
  foreach(file IN LISTS files)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${file} sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")

  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nSource: ")
    string(REGEX REPLACE "(^|\n)(Package: [^\n]*\n)" "\\1\\2Source: ${CPACK_PACKAGE_NAME}\n" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
