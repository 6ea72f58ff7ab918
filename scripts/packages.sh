# Installs Debian packages that are missing, and only those.
# Sourced by the scripts beside it.

# The packages each build needs.
packages_for() {
  case $1 in
  default) echo cmake make g++ binutils libgtest-dev python3 ;;
  clang) echo cmake make clang libgtest-dev python3 ;;
  asan | tsan) echo cmake make g++ libgtest-dev python3 ;;
  aarch64) echo cmake make g++-aarch64-linux-gnu libc6-dev-arm64-cross binutils-aarch64-linux-gnu qemu-user googletest ;;
  fuzz) echo cmake make clang libclang-rt-14-dev ;;
  bench) echo cmake make g++ libbenchmark-dev valgrind ;;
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
