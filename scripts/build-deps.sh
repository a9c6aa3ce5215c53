#!/usr/bin/env bash
# Builds the two libraries the module links statically, FFmpeg and libshout, from
# the pristine upstream tarballs of Debian's source packages, with the project's own
# changes applied in the order their manifests give.
#
# Everything goes to the cache folder (default: .deps/ in the repository root, or
# $VENTRIX_DEPS_DIR). Each build lives in a folder keyed by the upstream version, the
# configure flags and a hash of the manifest and every file it names, so a changed
# patch rebuilds that library and nothing else, and a run with nothing changed only
# computes the keys. Stable paths, pointing at the current build:
#   .deps/ffmpeg/src      patched FFmpeg tree, configured and built in place
#                         (config.h, config_components.h, libavformat/url.h, ...)
#   .deps/ffmpeg/prefix   installed static, position-independent libav* and headers
#   .deps/libshout/src    patched libshout tree
#   .deps/libshout/prefix installed static, position-independent libshout
# and .deps/current names the keyed builds they point at (see write_current).
#
# Manifest format (scripts/ffmpeg-changes.list, scripts/libshout-changes.list), one
# entry a line, applied top to bottom; blank lines and lines starting with # are
# skipped:
#   path/to/change.patch            applied with patch -p1, no fuzz; must apply cleanly
#   add path/to/new.c dest/in/tree  copies a new file (paths: repository, then tree)
#
# Environment: VENTRIX_DEPS_DIR (cache folder), JOBS (parallel jobs, default nproc),
# VENTRIX_DEPS_KEEP (keyed builds kept per library, default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=${VENTRIX_DEPS_DIR:-$ROOT/.deps}
JOBS=${JOBS:-$(nproc)}
KEEP=${VENTRIX_DEPS_KEEP:-3}

# Bump when the build steps below change in a way that needs every build redone.
RECIPE=1

FFMPEG_SUITE=trixie
FFMPEG_SERIES=7.1      # upstream version must be 7.1 or 7.1.x
SHOUT_SUITE=bookworm
SHOUT_SERIES=2.4.6

FFMPEG_ENCODERS=(
  libfdk_aac libmp3lame libopus libvorbis libtwolame flac s302m
  pcm_s16be pcm_s16le pcm_s24be pcm_s24le pcm_s32be pcm_s32le pcm_f32be pcm_f32le
)
FFMPEG_MUXERS=(
  rtp rtp_mpegts mpegts flv rtsp hls oga ogg adts mp3 opus flac mp2
  pcm_s16be pcm_s16le pcm_s24be pcm_s24le pcm_s32be pcm_s32le pcm_f32be pcm_f32le
)
FFMPEG_PROTOCOLS=(
  udp rtp prompeg fecrtp libsrt tcp tls file crypto http https httpproxy hls
  rtmp rtmpt rtmpe rtmpte rtmps rtmpts ffrtmpcrypt ffrtmphttp
)
FFMPEG_BSFS=(aac_adtstoasc)
FFMPEG_PARSERS=(aac mpegaudio opus vorbis flac)

join() { local IFS=,; echo "$*"; }

FFMPEG_FLAGS=(
  --disable-everything --disable-autodetect --enable-pthreads --disable-programs
  --disable-doc --disable-avdevice --disable-avfilter --disable-swscale --enable-pic
  --enable-static --disable-shared --enable-zlib --enable-openssl --enable-libsrt
  --enable-libfdk-aac --enable-libmp3lame --enable-libopus --enable-libvorbis
  --enable-libtwolame
  --enable-network --enable-swresample
  --enable-encoder="$(join "${FFMPEG_ENCODERS[@]}")"
  --enable-muxer="$(join "${FFMPEG_MUXERS[@]}")"
  --enable-protocol="$(join "${FFMPEG_PROTOCOLS[@]}")"
  --enable-bsf="$(join "${FFMPEG_BSFS[@]}")"
  --enable-parser="$(join "${FFMPEG_PARSERS[@]}")"
)
SHOUT_FLAGS=(
  --disable-shared --enable-static --with-pic --with-openssl
  --disable-theora --disable-speex --disable-examples --disable-tools
)

say() { echo "build-deps: $*"; }
die() { echo "build-deps: error: $*" >&2; exit 1; }

# Shows the end of a log and stops.
fail_log() {
  local what=$1 log=$2
  echo "build-deps: error: $what failed; last lines of $log:" >&2
  tail -n 40 "$log" >&2 || true
  exit 1
}

check_tools() {
  local missing=() t
  for t in cc make pkg-config nasm patch tar xz sha256sum flock apt-get; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ "${#missing[@]}" -eq 0 ] ||
    die "missing tools: ${missing[*]} (run scripts/setup-apt.sh or scripts/setup.sh)"
}

# Prints the path of the cached upstream tarball of a source package, fetching the
# source package with apt when none of the wanted series is cached yet.
#   orig_tarball PACKAGE SUITE SERIES
orig_tarball() {
  local pkg=$1 suite=$2 series=$3 dl=$DEPS/downloads found tmp
  mkdir -p "$dl"
  find_cached() {
    # name_X.Y.Z.orig.tar.{xz,gz,bz2}, highest version first; no signatures.
    find "$dl" -maxdepth 1 -type f -name "${pkg}_*.orig.tar.*" ! -name '*.asc' -printf '%f\n' |
      grep -E "^${pkg}_${series//./\\.}(\.[0-9]+)*\.orig\.tar\.(xz|gz|bz2)$" | sort -V -r | head -n 1 || true
  }
  found=$(find_cached)
  if [ -z "$found" ]; then
    say "fetching source package $pkg from $suite" >&2
    command -v apt-get >/dev/null || die "apt-get is needed to fetch $pkg"
    tmp=$(mktemp -d "$dl/.fetch.XXXXXX")
    chmod 755 "$tmp"
    if ! (cd "$tmp" && apt-get source --download-only -q "$pkg/$suite") >"$tmp.log" 2>&1; then
      cat "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
      die "could not fetch the $pkg source package from $suite; is the deb-src entry " \
        "in place and the index current? (run scripts/setup-apt.sh, then apt-get update)"
    fi
    mv -f "$tmp"/* "$dl"/
    rm -rf "$tmp" "$tmp.log"
    found=$(find_cached)
    [ -n "$found" ] || die "the $pkg source package of $suite has no upstream tarball of version $series" \
      "($(cd "$dl" && ls "${pkg}"_* 2>/dev/null | tr '\n' ' '))"
  fi
  echo "$dl/$found"
}

# Reads a manifest and prints its entries, one per line, as "patch PATH" or
# "add SRC DEST", after checking that each named file exists.
manifest_entries() {
  local manifest=$1 line n=0 a b c extra
  [ -f "$manifest" ] || die "manifest $manifest not found"
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    line=${line%$'\r'}
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    read -r a b c extra <<<"$line"
    if [ "$a" = add ]; then
      [ -n "$b" ] && [ -n "$c" ] && [ -z "$extra" ] ||
        die "$manifest:$n: expected 'add <repository file> <destination in tree>'"
      [ -f "$ROOT/$b" ] || die "$manifest:$n: file $b not found"
      case "/$c/" in */../*|//*) die "$manifest:$n: destination $c must stay inside the tree" ;; esac
      echo "add $b $c"
    else
      [ -z "$b" ] || die "$manifest:$n: expected a patch path or an 'add' line, got: $line"
      [ -f "$ROOT/$a" ] || die "$manifest:$n: patch $a not found"
      echo "patch $a"
    fi
  done <"$manifest"
}

# Hash of the manifest's entries (as printed by manifest_entries) and of the content
# of every file they name.
entries_hash() {
  local kind p d
  while read -r kind p d; do
    [ -n "$kind" ] || continue
    echo "$kind $p $d $(sha256sum <"$ROOT/$p" | cut -d' ' -f1)"
  done <<<"$1" | sha256sum | cut -d' ' -f1
}

# apply_entries ENTRIES TREE MANIFEST
apply_entries() {
  local tree=$2 manifest=${3#"$ROOT"/} kind p d log
  while read -r kind p d; do
    [ -n "$kind" ] || continue
    if [ "$kind" = patch ]; then
      say "  patch $p"
      log=$(mktemp)
      if ! patch -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch -r - \
          -d "$tree" -i "$ROOT/$p" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "patch $p does not apply cleanly (listed in $manifest)"
      fi
      rm -f "$log"
    else
      say "  add $p -> $d"
      [ ! -e "$tree/$d" ] || die "add $p: $d already exists in the tree (listed in $manifest)"
      mkdir -p "$(dirname "$tree/$d")"
      cp "$ROOT/$p" "$tree/$d"
    fi
  done <<<"$1"
}

# Points NAME at TARGET (relative), replacing an older link in one step.
relink() {
  local target=$1 name=$2
  if [ "$(readlink "$name" 2>/dev/null || true)" != "$target" ]; then
    ln -sfn "$target" "$name.tmp"
    mv -Tf "$name.tmp" "$name"
  fi
}

# Removes unfinished builds and all but the newest $KEEP finished ones of a library
# (never the current one).
prune() {
  local libdir=$1 current=$2 old
  for old in "$libdir"/build-*; do
    [ -d "$old" ] && [ "${old##*/}" != "$current" ] && [ ! -f "$old/.complete" ] && rm -rf "$old"
  done
  find "$libdir" -mindepth 1 -maxdepth 1 -type d -name 'build-*' ! -name "$current" -printf '%T@ %f\n' |
    sort -n -r | tail -n +"$KEEP" | cut -d' ' -f2 | while read -r old; do
      rm -rf "${libdir:?}/$old"
    done
}

# build_library NAME TARBALL MANIFEST CONFIGURE-FUNCTION FLAGS...
build_library() {
  local name=$1 tarball=$2 manifest=$3 configure_fn=$4
  shift 4
  local flags=("$@") libdir=$DEPS/$name entries changes key dir start
  entries=$(manifest_entries "$manifest")
  changes=$(entries_hash "$entries")
  key=$( {
    echo "recipe $RECIPE"
    echo "source $(basename "$tarball")"
    printf 'flag %s\n' "${flags[@]}"
    echo "changes $changes"
  } | sha256sum | cut -c1-16)
  dir=$libdir/build-$key
  mkdir -p "$libdir"
  if [ ! -f "$dir/.complete" ]; then
    start=$(date +%s)
    say "$name: building $(basename "$tarball") with the changes of ${manifest#"$ROOT"/} (key $key)"
    rm -rf "$dir"
    mkdir -p "$dir/src"
    tar -xf "$tarball" -C "$dir/src" --strip-components=1
    apply_entries "$entries" "$dir/src" "$manifest"
    "$configure_fn" "$dir" "${flags[@]}"
    say "$name: compiling with $JOBS jobs"
    make -C "$dir/src" -j"$JOBS" >"$dir/build.log" 2>&1 || fail_log "$name build" "$dir/build.log"
    make -C "$dir/src" install >"$dir/install.log" 2>&1 || fail_log "$name install" "$dir/install.log"
    printf 'flag %s\n' "${flags[@]}" >"$dir/configure-flags.txt"
    touch "$dir/.complete"
    say "$name: done in $(($(date +%s) - start)) s"
  fi
  relink "build-$key/src" "$libdir/src"
  relink "build-$key/prefix" "$libdir/prefix"
  touch "$dir"
  prune "$libdir" "build-$key"
}

configure_ffmpeg() {
  local dir=$1
  shift
  say "ffmpeg: configuring"
  (cd "$dir/src" && ./configure --prefix="$dir/prefix" "$@") >"$dir/configure.log" 2>&1 ||
    fail_log "ffmpeg configure (see also $dir/src/ffbuild/config.log)" "$dir/configure.log"
  # configure drops a component it cannot enable or does not know without failing:
  # check that each one asked for is in.
  local kind c missing=()
  for kind in ENCODER MUXER PROTOCOL BSF PARSER; do
    local -n list=FFMPEG_${kind}S
    for c in "${list[@]}"; do
      grep -q "^#define CONFIG_${c^^}_${kind} 1\$" "$dir/src/config_components.h" ||
        missing+=("${c} (${kind,,})")
    done
  done
  [ "${#missing[@]}" -eq 0 ] || die "ffmpeg configure left out: ${missing[*]}"
}

configure_libshout() {
  local dir=$1
  shift
  # A change to the autotools inputs needs the generated files made anew.
  if [ -n "$(cd "$dir/src" && find . \( -name configure.ac -o -name 'Makefile.am' -o -name '*.m4' \) \
      -newer configure -print -quit)" ]; then
    command -v autoreconf >/dev/null || die "libshout changes touch the autotools files: autoreconf is needed (run scripts/setup-apt.sh)"
    say "libshout: regenerating the build files"
    (cd "$dir/src" && autoreconf -fi) >"$dir/autoreconf.log" 2>&1 || fail_log "libshout autoreconf" "$dir/autoreconf.log"
  fi
  say "libshout: configuring"
  (cd "$dir/src" && ./configure --prefix="$dir/prefix" "$@") >"$dir/configure.log" 2>&1 ||
    fail_log "libshout configure (see also $dir/src/config.log)" "$dir/configure.log"
}

# Names the keyed builds the stable links point at in $DEPS/current, rewritten only
# when they change: the CMake configuration depends on it, so a switch (to a new
# build, or back to an older cached one, whose files carry older dates) makes every
# build folder configure again and rebuild against the other build.
write_current() {
  local want lib
  want=$(for lib in ffmpeg libshout; do
    echo "$lib $(dirname "$(readlink "$DEPS/$lib/prefix")")"
  done)
  if [ "$(cat "$DEPS/current" 2>/dev/null || true)" != "$want" ]; then
    printf '%s\n' "$want" >"$DEPS/current.tmp"
    mv -f "$DEPS/current.tmp" "$DEPS/current"
  fi
}

main() {
  check_tools
  mkdir -p "$DEPS"
  # One build at a time per cache folder.
  exec 9>"$DEPS/.lock"
  flock 9

  local ffmpeg_tar shout_tar
  ffmpeg_tar=$(orig_tarball ffmpeg "$FFMPEG_SUITE" "$FFMPEG_SERIES")
  shout_tar=$(orig_tarball libshout "$SHOUT_SUITE" "$SHOUT_SERIES")

  # Both at once: their configure steps run on one core each.
  local ffmpeg_pid shout_pid failed=()
  (build_library ffmpeg "$ffmpeg_tar" "$ROOT/scripts/ffmpeg-changes.list" configure_ffmpeg "${FFMPEG_FLAGS[@]}") &
  ffmpeg_pid=$!
  (build_library libshout "$shout_tar" "$ROOT/scripts/libshout-changes.list" configure_libshout "${SHOUT_FLAGS[@]}") &
  shout_pid=$!
  wait "$ffmpeg_pid" || failed+=(ffmpeg)
  wait "$shout_pid" || failed+=(libshout)
  [ "${#failed[@]}" -eq 0 ] || die "the build of ${failed[*]} failed (see the messages above)"

  [ -f "$DEPS/ffmpeg/prefix/lib/libavformat.a" ] && [ -f "$DEPS/ffmpeg/src/config.h" ] &&
    [ -f "$DEPS/libshout/prefix/lib/libshout.a" ] || die "the builds finished but their files are missing"
  write_current
  say "ready: $DEPS/ffmpeg/prefix, $DEPS/ffmpeg/src, $DEPS/libshout/prefix"
}

main "$@"
