// SPDX-License-Identifier: MIT
// A shared library with nothing of its own, built like the real one: what its
// start-up sections hold is what the toolchain adds.
