# SPDX-License-Identifier: MIT
# riscv64-linux-gnu: see cross.cmake.
set(SHM_TRIPLET riscv64-linux-gnu)
set(SHM_PROCESSOR riscv64)
set(SHM_QEMU_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
