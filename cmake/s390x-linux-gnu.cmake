# SPDX-License-Identifier: MIT
# s390x-linux-gnu: see cross.cmake.
set(SHM_TRIPLET s390x-linux-gnu)
set(SHM_PROCESSOR s390x)
set(SHM_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
