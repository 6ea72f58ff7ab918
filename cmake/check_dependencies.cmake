# SPDX-License-Identifier: MIT
# shm-marigold-check reads ELF files with elfutils' libelf (found through
# pkg-config) and writes JSON with nlohmann-json. The two libraries need
# neither: when either is missing, say what to install, or how to build
# without the checker, before anything else fails.
find_package(PkgConfig QUIET)
set(shm_check_missing "")
set(shm_check_packages 0) # how many Debian packages those name
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SHM_LIBELF_PROBE QUIET libelf)
  if(NOT SHM_LIBELF_PROBE_FOUND)
    list(APPEND shm_check_missing "libelf (Debian package libelf-dev)")
    math(EXPR shm_check_packages "${shm_check_packages} + 1")
  endif()
else()
  list(APPEND shm_check_missing "pkg-config, to find libelf (Debian packages pkg-config and libelf-dev)")
  math(EXPR shm_check_packages "${shm_check_packages} + 2")
endif()
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  list(APPEND shm_check_missing "nlohmann-json 3 (Debian package nlohmann-json3-dev)")
  math(EXPR shm_check_packages "${shm_check_packages} + 1")
endif()
if(shm_check_missing)
  list(JOIN shm_check_missing "; " shm_check_missing)
  set(them them)
  if(shm_check_packages EQUAL 1)
    set(them it)
  endif()
  message(FATAL_ERROR "shm-marigold-check needs ${shm_check_missing}. Install ${them}, or configure with "
                      "-DSHM_MARIGOLD_CHECK=OFF to build the two preload libraries (and their tests) alone.")
endif()
