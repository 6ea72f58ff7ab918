# SPDX-License-Identifier: MIT
# powerpc64le-linux-gnu: see cross.cmake.
set(SHM_TRIPLET powerpc64le-linux-gnu)
set(SHM_PROCESSOR ppc64le)
set(SHM_QEMU_ARCH ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
