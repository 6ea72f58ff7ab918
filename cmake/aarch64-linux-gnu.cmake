# SPDX-License-Identifier: MIT
# aarch64-linux-gnu: see cross.cmake.
set(SHM_TRIPLET aarch64-linux-gnu)
set(SHM_PROCESSOR aarch64)
set(SHM_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
