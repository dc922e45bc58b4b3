#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` packs the build, the package holds every file of
# installed-files.txt under /usr, its dependencies come from dpkg-shlibdeps (our own libraries
# resolved inside the package), it has no maintainer scripts (its libraries are private: no
# ldconfig), cpack warns of nothing, and lintian finds neither an error nor a warning in it.
# Usage: debian-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/glimtra-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "debian-package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work" -maxdepth 1 -name 'glimtra-hd_*.deb')
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; fail "cpack made no glimtra-hd_*.deb"; }
if grep -qiE 'warning|invalid escape' "$work/cpack.log"; then
  cat "$work/cpack.log" >&2; fail "cpack warned"
fi
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
done

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||' >"$work/contents.txt"
while read -r f; do
  case $f in ''|'#'*) continue ;; esac
  grep -qxF "usr/$f" "$work/contents.txt" || fail "not in the package: /usr/$f"
done <"$here/installed-files.txt"

depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libqt6core6 libqt6widgets6 libavcodec59 libpulse0 qt6-image-formats-plugins; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
if grep -qE 'libVMR|libGlimtraHD|libplatform_' <<<"$depends"; then
  fail "Depends names our own libraries: $depends"
fi

lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || {
  cat "$work/lintian.txt" >&2; fail "lintian found errors or warnings"; }
echo "debian-package: $(basename "$deb"), Depends: $depends"
sed 's/^/lintian: /' "$work/lintian.txt"
