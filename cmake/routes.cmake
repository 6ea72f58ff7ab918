# SPDX-License-Identifier: MIT
# The wide library's routes, read from src/wide/routes.txt: a name a line, and
# after it the condition under which the target's libc has it, if any.

# Only 32-bit targets have the 64-bit-time forms (among the snap
# architectures, armhf alone); the library defines them where this is ON.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(SHM_TIME64_ROUTES ON)
else()
  set(SHM_TIME64_ROUTES OFF)
endif()

# Sets `out` to the routes: every one with ALL (the checker judges programs of
# any architecture), else those that this target's library defines.
function(shm_wide_routes out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "" "")
  set(file ${PROJECT_SOURCE_DIR}/src/wide/routes.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^[^#]")
  set(routes "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" name "${line}")
    if(line MATCHES " time64$" AND NOT arg_ALL AND NOT SHM_TIME64_ROUTES)
      continue()
    endif()
    list(APPEND routes ${name})
  endforeach()
  set(${out} ${routes} PARENT_SCOPE)
endfunction()
