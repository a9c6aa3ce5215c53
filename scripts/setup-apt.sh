#!/usr/bin/env bash
# Installs the system packages the build and the tests need. Safe to run again:
# it only touches apt when something is missing.
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

LIST=/etc/apt/sources.list.d/ventrix-extra.sources

# The extra entries reuse the archive address and key of the machine's own Debian
# entry, so no mirror is ever named here.
derive_sources() {
  local uri key
  uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  key=$(awk '/^Signed-By:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: no Debian source entry found" >&2; exit 1; }
  [ -n "$key" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat <<SRC
Types: deb-src
URIs: $uri
Suites: trixie bookworm
Components: main
Signed-By: $key

Types: deb
URIs: $uri
Suites: bookworm
Components: non-free
Signed-By: $key
SRC
}

want=$(derive_sources)
if [ ! -f "$LIST" ] || [ "$(cat "$LIST")" != "$want" ]; then
  printf '%s\n' "$want" | $SUDO tee "$LIST" >/dev/null
  NEED_UPDATE=1
fi

PACKAGES=(
  g++ cmake make pkg-config nasm python3 libgtest-dev libgmock-dev git xz-utils dpkg-dev
  clang-format
  # the fuzz targets (scripts/fuzz.sh): clang with its sanitizer and libFuzzer runtimes
  clang libclang-rt-14-dev
  # unpacking and building the FFmpeg and libshout sources (scripts/build-deps.sh)
  patch autoconf automake libtool
  libmp3lame-dev libopus-dev libvorbis-dev libogg-dev libtwolame-dev libfdk-aac-dev
  libsrt-openssl-dev libssl-dev libssh-dev libcurl4-openssl-dev libpugixml-dev zlib1g-dev
  # test peers
  ffmpeg icecast2 iproute2 tshark openssh-server openssh-client vsftpd srt-tools curl socat
  # an RTMP server that refuses publishes (nginx with its RTMP module)
  libnginx-mod-rtmp
  # the FTP tests hash their user's password with it
  openssl
  # glibc's debug symbols: the ThreadSanitizer suppressions (tests/tsan.supp) name glibc
  # functions, which have no names in a report without them
  libc6-dbg
)

# One dpkg-query for all packages keeps a run with nothing to do fast.
installed=" $(dpkg-query -W -f='${Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$3 == "installed" { printf "%s ", $4 }' || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ] || [ -n "${NEED_UPDATE:-}" ]; then
  $SUDO apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  # Test peers are servers: keep their system services from starting on install.
  policy=/usr/sbin/policy-rc.d
  restore=""
  if [ -e "$policy" ]; then restore=$(mktemp); $SUDO cp -p "$policy" "$restore"; fi
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap 'if [ -n "$restore" ]; then $SUDO mv "$restore" "$policy"; else $SUDO rm -f "$policy"; fi' EXIT
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
