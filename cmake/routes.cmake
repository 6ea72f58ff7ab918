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

# A program reaches the version of a function it was linked against. Where
# the target's libc has more than one version of a route, and they are
# different functions (glob's and glob64's glob_t callbacks, old nftw's
# masked flags, old posix_spawn's retry of a script through /bin/sh, old
# realpath's refusal of a null buffer), the wide library exports each version
# and forwards each to libc's own of the same version; versions that are one
# function under several names (shm_open, moved from librt) are one route.
# The versions are read from the target's libc.so.6 with the toolchain's
# readelf, never written down per architecture; a route with distinct
# versions must be marked "versions" in routes.txt, whose code then makes
# its rows through SHM_ROUTE_<name>. Writes, into the build tree,
#   shm_versions.h    SHM_DLVSYM_VERSION (dlvsym's first version) and, per
#                     marked route, SHM_ROUTE_<name>(row):
#                     SHM_VERSIONED(row, name, index, "VERSION", "@" or "@@")
#                     for each version, or SHM_PLAIN(row, name) when libc
#                     has only one function of that name (src/wide/rows.h);
#   shm_versions.map  the version script (empty: nothing is versioned);
# and sets SHM_EXPORTS_<name> (the names as readelf shows them, for the
# export test) and SHM_OLD_VERSION_<name> (a version other than the default,
# if any) for each marked route.
function(shm_route_versions)
  set(file ${PROJECT_SOURCE_DIR}/src/wide/routes.txt)
  file(STRINGS ${file} marked REGEX "^[^# ]+ versions$")
  list(TRANSFORM marked REPLACE " versions$" "")
  shm_wide_routes(routes)
  set(symbols "")
  foreach(library libc.so.6 libdl.so.2)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${path}")
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_READELF} --dyn-syms -W ${path} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot read the dynamic symbols of ${path} with ${CMAKE_READELF}")
    endif()
    string(APPEND symbols "${table}")
    if(library STREQUAL libc.so.6)
      # glibc 2.34 moved dlsym and dlvsym into libc; before it, the libraries
      # need libdl.so.2 for them, and from it on that would only cost every
      # process the loading of one more library.
      set(has_dlsym OFF)
      if(table MATCHES "[0-9]+: [0-9a-f]+ [^\n]* [1-9][0-9]* dlsym@")
        set(has_dlsym ON)
      endif()
      set(SHM_LIBC_HAS_DLSYM ${has_dlsym} PARENT_SCOPE)
    endif()
  endforeach()
  # The defined symbols with a version, "VALUE NAME@VERSION" each: the value
  # tells one function from another whatever the columns between.
  string(REGEX MATCHALL "[0-9]+: [0-9a-f]+ [^\n]*@[A-Za-z0-9_.]+" lines "${symbols}")
  list(FILTER lines EXCLUDE REGEX " UND ")
  list(TRANSFORM lines REPLACE "^[0-9]+: ([0-9a-f]+) .*[ \t]([^ \t]+@@?[A-Za-z0-9_.]+)$" "\\1 \\2")

  # Every version of NAME, as NAME@VERSION or NAME@@VERSION, in `out`, and
  # how many different functions they are in `functions`.
  macro(versions_of name out functions)
    set(${out} ${lines})
    list(FILTER ${out} INCLUDE REGEX " ${name}@")
    set(${functions} ${${out}})
    list(TRANSFORM ${out} REPLACE "^[^ ]+ " "")
    list(REMOVE_DUPLICATES ${out})
    list(SORT ${out} COMPARE NATURAL)
    list(TRANSFORM ${functions} REPLACE " .*" "")
    list(REMOVE_DUPLICATES ${functions})
    list(LENGTH ${functions} ${functions})
  endmacro()

  versions_of(dlvsym dlvsym_versions unused)
  list(TRANSFORM dlvsym_versions REPLACE "^dlvsym@@?" "")
  list(SORT dlvsym_versions COMPARE NATURAL)
  if(NOT dlvsym_versions)
    message(FATAL_ERROR "no dlvsym in the target's libc.so.6 or libdl.so.2")
  endif()
  list(GET dlvsym_versions 0 dlvsym_first)
  set(header "// Generated by cmake/routes.cmake from the target's libc.\n#pragma once\n")
  string(APPEND header "#define SHM_DLVSYM_VERSION \"${dlvsym_first}\"\n")
  set(nodes "")
  foreach(name IN LISTS routes)
    versions_of(${name} found functions)
    list(FIND marked ${name} at_mark)
    if(at_mark EQUAL -1)
      if(functions GREATER 1)
        message(FATAL_ERROR "the target's libc has different functions as versions of ${name} (${found}): "
                            "mark it \"versions\" in src/wide/routes.txt and make its rows with SHM_ROUTE_${name}")
      endif()
      continue()
    endif()
    set(rows "")
    set(old "")
    if(functions LESS 2)
      set(rows "SHM_PLAIN(row, ${name})")
      set(found ${name})
    else()
      set(index 0)
      foreach(symbol IN LISTS found)
        string(REGEX MATCH "@@?" at "${symbol}")
        string(REGEX REPLACE "^[^@]+@@?" "" version "${symbol}")
        string(APPEND rows " SHM_VERSIONED(row, ${name}, ${index}, \"${version}\", \"${at}\")")
        list(APPEND nodes ${version})
        if(at STREQUAL "@" AND NOT old)
          set(old ${version})
        endif()
        math(EXPR index "${index} + 1")
      endforeach()
    endif()
    string(APPEND header "#define SHM_ROUTE_${name}(row) ${rows}\n")
    set(SHM_EXPORTS_${name} ${found} PARENT_SCOPE)
    set(SHM_OLD_VERSION_${name} "${old}" PARENT_SCOPE)
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  list(SORT nodes COMPARE NATURAL)
  set(map "")
  set(local "local: shm_versioned_*; ")
  foreach(node IN LISTS nodes)
    string(APPEND map "${node} { ${local}};\n")
    set(local "")
  endforeach()
  # Written when missing (an empty one included) and rewritten only when
  # they change, so that nothing is rebuilt for them (file(CONFIGURE) of
  # CMake 3.18 drops the line ends).
  foreach(pair "h;header" "map;map")
    list(GET pair 0 extension)
    list(GET pair 1 text)
    set(out ${PROJECT_BINARY_DIR}/generated/shm_versions.${extension})
    set(before "")
    if(EXISTS ${out})
      file(READ ${out} before)
    endif()
    if(NOT EXISTS ${out} OR NOT "${before}" STREQUAL "${${text}}")
      file(WRITE ${out} "${${text}}")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()
shm_route_versions()
