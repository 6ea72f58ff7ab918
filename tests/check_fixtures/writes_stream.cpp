// SPDX-License-Identifier: MIT
// A C++ program that writes a file through std::ofstream: libstdc++, not the
// program, calls libc to open it.
#include <fstream>

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::ofstream out(argv[1]);
  out << "data\n";
  return out ? 0 : 1;
}
