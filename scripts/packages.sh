# SPDX-License-Identifier: MIT
# Installs Debian packages that are missing, and only those.
# Sourced by the scripts beside it.

# A cross build for TRIPLET (Debian architecture ARCH), tested under qemu-user.
cross() { echo "cmake make g++-$1 libc6-dev-$2-cross binutils-$1 qemu-user googletest"; }

# What the host's checker builds with, its man page's test, and Go's
# toolchain for its tests' Go programs (offline: the standard library is in
# the package; without it those tests skip).
checker="pkg-config libelf-dev nlohmann-json3-dev groff-base golang-go"

# The packages each build needs.
packages_for() {
  case $1 in
  default) echo cmake make g++ binutils libgtest-dev python3 python3-yaml libpython3.11-testsuite strace $checker ;;
  clang) echo cmake make clang libgtest-dev python3 python3-yaml libpython3.11-testsuite $checker ;;
  asan | tsan) echo cmake make g++ libgtest-dev python3 libpython3.11-testsuite $checker ;;
  aarch64) cross aarch64-linux-gnu arm64 ;;
  armhf) cross arm-linux-gnueabihf armhf ;;
  ppc64el) cross powerpc64le-linux-gnu ppc64el ;;
  s390x) cross s390x-linux-gnu s390x ;;
  riscv64) cross riscv64-linux-gnu riscv64 ;;
  fuzz) echo cmake make clang libclang-rt-14-dev $checker ;;
  bench) echo cmake make g++ libbenchmark-dev valgrind ;;
  # The Debian 11 root is fetched by scripts/old-root with apt and the host's
  # Debian keyring; its test suite runs the host's programs as default does.
  old-toolchain) echo apt dpkg debian-archive-keyring binutils make python3 python3-yaml strace ;;
  # git is built from its Debian source package (scripts/peers), fetched with
  # apt and the host's Debian keyring.
  peers) echo cmake make g++ apt dpkg-dev debian-archive-keyring gcc zlib1g-dev perl python3.11 \
    libpython3.11-testsuite strace util-linux ;;
  gcc11) echo cmake make g++-11 binutils libgtest-dev python3 python3-yaml strace $checker ;;
  esac
}

need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
