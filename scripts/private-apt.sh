# SPDX-License-Identifier: MIT
# An apt of a folder's own: its sources, lists, downloads and state live in
# the folder, and nothing of the host's apt changes. Sourced by
# scripts/old-root and scripts/peers.
#   debian_mirror                 the mirror to use (see below)
#   private_apt FOLDER LINE...    writes FOLDER's configuration with LINEs as
#                                 its sources.list and exports APT_CONFIG

# The first archive URI that the host's own sources name for its own release,
# in either source format: on a Debian host, the same mirror serves the older
# release.
host_mirror() {
  local codename file
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    case $file in
    *.sources)
      # deb822 stanzas, separated by blank lines.
      awk -v codename="$codename" '
        function stanza() {
          if (uri != "" && uri !~ /security/ && (" " suites " ") ~ (" " codename " ") && types ~ /(^| )deb( |$)/) { print uri; exit }
          uri = suites = types = ""
        }
        /^[[:space:]]*$/ { stanza(); next }
        tolower($1) == "uris:" { uri = $2 }
        tolower($1) == "suites:" { $1 = ""; suites = $0 }
        tolower($1) == "types:" { $1 = ""; types = $0 }
        END { stanza() }' "$file"
      ;;
    *)
      # deb [options] URI SUITE COMPONENTS...
      awk -v codename="$codename" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) while ($i !~ /\]$/ && i < NF) i++
          if ($i ~ /\]$/ || $i ~ /^\[/) i++
          if ($(i + 1) == codename && $i !~ /security/) { print $i; exit }
        }' "$file"
      ;;
    esac
  done | head -n 1
}

# OLD_ROOT_MIRROR when set, else the host's own mirror on a Debian host, else
# Debian's own.
debian_mirror() {
  local mirror=
  if [ -n "${OLD_ROOT_MIRROR:-}" ]; then
    mirror=$OLD_ROOT_MIRROR
  elif [ "$(. /etc/os-release && echo "$ID")" = debian ]; then
    mirror=$(host_mirror || true)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

private_apt() {
  local apt=$1
  shift
  mkdir -p "$apt"/etc/apt.conf.d "$apt"/etc/preferences.d "$apt"/etc/sources.list.d "$apt"/lists/partial \
    "$apt"/archives/partial "$apt"/cache
  : >"$apt/status"
  printf '%s\n' "$@" >"$apt/etc/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir "$apt/";
Dir::State "$apt/";
Dir::State::Lists "$apt/lists/";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache/";
Dir::Cache::archives "$apt/archives/";
Dir::Etc "$apt/etc/";
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/sources.list.d/";
Dir::Etc::Parts "$apt/etc/apt.conf.d/";
Dir::Etc::Preferences "$apt/etc/preferences";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d/";
Dir::Log "$apt/";
APT::Architecture "$(dpkg --print-architecture)";
APT::Architectures "$(dpkg --print-architecture)";
APT::Install-Recommends "false";
Acquire::Languages "none";
Debug::NoLocking "true";
CONF
  export APT_CONFIG=$apt/apt.conf
}
