# Removes what `cmake --install` put in place, as install_manifest.txt
# (MANIFEST) lists it, with the index that man-db made of the pages in the
# install's man folder (MANDIR, relative to the prefix), and then every
# folder that the install made and left empty: all of them under a prefix of
# our own name (/opt/quillmarsh), else only the folders named for us
# (include/quillmarsh, share/doc/quillmarsh, ...). PREFIX_FILE holds the
# prefix that the install used, with DESTDIR in front if one was given.
#   cmake --build build --target uninstall
#
# A path is only ever quoted text, never a CMake list: a prefix may hold
# brackets, spaces and the characters of a regular expression.
foreach(file IN ITEMS "${MANIFEST}" "${PREFIX_FILE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Nothing to uninstall: ${file} is missing (install first)")
  endif()
endforeach()
file(READ "${PREFIX_FILE}" prefix)
file(READ "${MANIFEST}" manifest)
get_filename_component(prefix_name "${prefix}" NAME)
string(LENGTH "${prefix}/" prefix_length)

# Takes the first line off the text in the variable named `text_var`, into
# the variable named `line_var`.
function(take_line text_var line_var)
  set(all "${${text_var}}")
  string(FIND "${all}" "\n" at)
  if(at EQUAL -1)
    set(${line_var} "${all}" PARENT_SCOPE)
    set(${text_var} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${all}" 0 ${at} first)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${all}" ${at} -1 rest)
  set(${line_var} "${first}" PARENT_SCOPE)
  set(${text_var} "${rest}" PARENT_SCOPE)
endfunction()

# Whether `path`, below the prefix, is a folder the install made for us.
function(ours path result_var)
  string(SUBSTRING "${path}" ${prefix_length} -1 inside)
  set(${result_var} FALSE PARENT_SCOPE)
  if(prefix_name STREQUAL "quillmarsh" OR "/${inside}/" MATCHES "/quillmarsh/" OR
     inside STREQUAL "${MANDIR}/cat1")
    set(${result_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# rmdir takes away an empty folder and leaves any other: no pattern is made
# of the path, which may hold a glob's characters.
function(remove_if_empty path)
  if(IS_DIRECTORY "${path}")
    execute_process(COMMAND rmdir "${path}" RESULT_VARIABLE ignored ERROR_QUIET)
  endif()
endfunction()

set(text "${manifest}")
while(NOT text STREQUAL "")
  take_line(text file)
  if(NOT file STREQUAL "")
    file(REMOVE "${file}")
  endif()
endwhile()
file(REMOVE "${prefix}/${MANDIR}/index.db")

# Every folder from each file's up to the prefix, deepest first: the last
# file below a folder finds it empty once its own folders are gone.
set(text "${manifest}
${prefix}/${MANDIR}/cat1/index")
while(NOT text STREQUAL "")
  take_line(text file)
  get_filename_component(folder "${file}" DIRECTORY)
  string(FIND "${folder}/" "${prefix}/" at)
  while(at EQUAL 0 AND NOT folder STREQUAL prefix)
    ours("${folder}" remove)
    if(remove)
      remove_if_empty("${folder}")
    endif()
    get_filename_component(folder "${folder}" DIRECTORY)
    string(FIND "${folder}/" "${prefix}/" at)
  endwhile()
endwhile()
if(prefix_name STREQUAL "quillmarsh")
  remove_if_empty("${prefix}")
endif()
message(STATUS "Uninstalled from ${prefix}")
