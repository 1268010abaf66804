# Run by CPack before it makes the packages: the programs' RPATH (which finds
# the library beside their own folder, for installs under any prefix) is
# dropped from the staged files, the packages' library being on the system's
# search path.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")  # ELF
    file(RPATH_REMOVE FILE "${file}")
  endif()
endforeach()
