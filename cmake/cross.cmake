# SPDX-License-Identifier: MIT
# Cross build with Debian's cross toolchain for SHM_TRIPLET; programs built
# for the target run under qemu-user (SHM_QEMU_ARCH), so ctest runs them as
# on the target. Included by one small file per architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SHM_PROCESSOR})

set(CMAKE_C_COMPILER ${SHM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SHM_TRIPLET}-g++)

# Debian's cross compiler finds its headers and libraries here by itself;
# qemu needs it to find the target's dynamic loader and libc.
set(SHM_TARGET_ROOT /usr/${SHM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${SHM_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(SHM_QEMU qemu-${SHM_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SHM_QEMU} -L ${SHM_TARGET_ROOT})
