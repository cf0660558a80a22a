# Runs at install time. This tee is not the system's: a script that calls
# `tee` must not find this one first. Refuses an install whose folder of
# programs (BINDIR, below the prefix unless absolute) comes on the PATH
# before the first other folder that holds a tee, unless
# QUILLMARSH_SHADOW_SYSTEM_TEE is set (as a cache option or in the
# environment).
if(QUILLMARSH_SHADOW_SYSTEM_TEE OR "$ENV{QUILLMARSH_SHADOW_SYSTEM_TEE}")
  return()
endif()
# A folder as the system finds it: links resolved where it exists, and as
# written where it does not exist yet (a first install makes it).
function(resolve folder out)
  if(EXISTS "${folder}")
    file(REAL_PATH "${folder}" folder)
  else()
    cmake_path(NORMAL_PATH folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${BINDIR}")
  resolve("${BINDIR}" ours)
else()
  resolve("${CMAKE_INSTALL_PREFIX}/${BINDIR}" ours)
endif()
string(REPLACE ":" ";" folders "$ENV{PATH}")
foreach(folder IN LISTS folders)
  if(folder STREQUAL "")
    continue()
  endif()
  resolve("${folder}" resolved)
  if(resolved STREQUAL ours)
    message(FATAL_ERROR
      "Refusing to install the programs into ${ours}: it comes on the PATH before the "
      "system's tee, so scripts that call tee would get this one, which writes CR LF line "
      "ends. Choose a folder that is not on the PATH, such as the default prefix "
      "/opt/quillmarsh (cmake --install build --prefix /opt/quillmarsh), or set "
      "QUILLMARSH_SHADOW_SYSTEM_TEE=1 in the environment to install there all the same.")
  endif()
  if(EXISTS "${resolved}/tee" AND NOT IS_DIRECTORY "${resolved}/tee")
    break()  # the system's tee comes first: ours cannot shadow it
  endif()
endforeach()
