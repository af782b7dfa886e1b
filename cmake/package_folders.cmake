# Run by cpack once the files stand in its staging folder, before the
# package is made: every folder there is the package's own, and each is
# 0755 whatever the umask of the one who builds the package (cpack makes the
# staging folder and the prefix in it with the umask's modes).
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER folders EXCLUDE REGEX "^$")
set(package_folders)
foreach(entry ${folders})
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND package_folders "${entry}")
  endif()
endforeach()
if(package_folders)
  file(CHMOD ${package_folders} DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
