# SPDX-License-Identifier: MIT
# arm-linux-gnueabihf: see cross.cmake.
set(SHM_TRIPLET arm-linux-gnueabihf)
set(SHM_PROCESSOR arm)
set(SHM_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
