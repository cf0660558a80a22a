# Removes what `cmake --install` put in place, as install_manifest.txt (in
# the build folder, MANIFEST) lists it, with the index that man-db made of
# the pages, and then every folder that the install made and left empty: all
# of them under a prefix of our own name (/opt/quillmarsh), else only the
# folders named for us (include/quillmarsh, share/doc/quillmarsh, ...).
#   cmake --build build --target uninstall
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(prefix "")
foreach(file IN LISTS files)
  if(file MATCHES "^(.*)/bin/tee$")
    set(prefix "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(prefix STREQUAL "")
  message(FATAL_ERROR "${MANIFEST} names no bin/tee: not an install of this project")
endif()
set(folders "")
foreach(file IN LISTS files)
  file(REMOVE "${file}")
  cmake_path(GET file PARENT_PATH folder)
  while(folder MATCHES "^${prefix}/")
    list(APPEND folders "${folder}")
    cmake_path(GET folder PARENT_PATH folder)
  endwhile()
endforeach()
file(REMOVE "${prefix}/share/man/index.db")
list(APPEND folders "${prefix}/share/man/cat1")
get_filename_component(prefix_name "${prefix}" NAME)
if(prefix_name STREQUAL "quillmarsh")
  list(APPEND folders "${prefix}")
endif()
list(REMOVE_DUPLICATES folders)
# Deepest first, so that a folder is empty once its own folders are gone.
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  file(GLOB left "${folder}/*" "${folder}/.*")
  string(REPLACE "${prefix}" "" inside "${folder}")
  if(IS_DIRECTORY "${folder}" AND NOT left AND
     (prefix_name STREQUAL "quillmarsh" OR inside MATCHES "/quillmarsh(/|$)" OR
      folder STREQUAL "${prefix}/share/man/cat1"))
    execute_process(COMMAND rmdir "${folder}")
  endif()
endforeach()
message(STATUS "Uninstalled from ${prefix}")
