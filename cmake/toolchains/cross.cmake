# Builds for another Debian architecture with Debian's cross compiler,
# QUILLMARSH_TRIPLET-g++ (tools/test sets it). Where the build or CTest must
# run a program of that architecture, QUILLMARSH_EMULATOR (qemu-user) runs it
# with the architecture's own libraries, unless the machine runs it itself.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${QUILLMARSH_TRIPLET}")
set(CMAKE_CXX_COMPILER ${QUILLMARSH_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMARSH_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(QUILLMARSH_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMARSH_EMULATOR} -L /usr/${QUILLMARSH_TRIPLET})
endif()
# The compiler checks build in projects of their own, which must know too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMARSH_TRIPLET QUILLMARSH_EMULATOR)
