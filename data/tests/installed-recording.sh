#!/usr/bin/env bash
# The installed program records on its own: installs the build into a DESTDIR (prefix /usr), checks
# the tree (every file of installed-files.txt, RUNPATHs relative to $ORIGIN and nothing that names
# the build folder, the desktop entry and metainfo through their validators, the bus service
# file), then, with the build and source folders hidden behind empty mounts, lets the session bus
# start the installed glimtra-hd through the service file when glimtra-ctl calls it, records 5 s
# with clicks, and checks that the movie decodes, that every installed program, library and plug-in
# finds its libraries, and that the sample watermark, the click animation, the colour plug-in and
# the worker came from the installed tree.
# Usage: installed-recording.sh BUILD_DIR SOURCE_DIR   (inside scripts/with-session)
set -euo pipefail

if [ "${1:-}" = --hidden ]; then
  # Inside the private mount namespace: the build and source folders become empty.
  shift
  work=$1 build=$2 src=$3
  mount -t tmpfs -o ro,size=1k glimtra-hidden "$build"
  [ -d "$src" ] && mount -t tmpfs -o ro,size=1k glimtra-hidden "$src"
  exec "$work/run-installed.sh" "$work" "$build"
fi

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/glimtra-installed.XXXXXX")
fail() { echo "installed-recording: $*" >&2; exit 1; }
cleanup() {
  # Whatever still runs from the installed tree was started by this test (the recorder, its
  # worker, the bus it was started by): stop those, by their PIDs.
  local pid exe pids=() i
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case $exe in "$work"/*) pids+=("$pid") ;; esac
  done
  [ -f "$work/bus.pid" ] && pids+=("$(cat "$work/bus.pid")")
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the installed tree
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log" || {
  cat "$work/install.log" >&2; fail "cmake --install failed"; }
root=$work/stage/usr
while read -r f; do
  case $f in ''|'#'*) continue ;; esac
  [ -e "$root/$f" ] || fail "not installed: /usr/$f"
done <"$here/installed-files.txt"

elfs=$(find "$root" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF" && echo "$1"' _ {} \;)
[ -n "$elfs" ] || fail "no programs or libraries installed"
for f in $elfs; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  case $runpath in
    '$ORIGIN'*) ;;
    *) fail "${f#"$work/stage"} has the library path '$runpath', not one relative to \$ORIGIN" ;;
  esac
  case $runpath in *"$build"*|*"$src"*) fail "${f#"$work/stage"} has the library path '$runpath'" ;; esac
done
if grep -rlF "$build" "$root" >"$work/naming-build.txt"; then
  fail "installed files name the build folder: $(tr '\n' ' ' <"$work/naming-build.txt")"
fi

desktop-file-validate "$root/share/applications/com.velmarook.GlimtraHD.desktop"
appstreamcli validate --no-net "$root/share/metainfo/com.velmarook.GlimtraHD.metainfo.xml"
service=$root/share/dbus-1/services/com.velmarook.GlimtraHD.service
grep -qx 'Name=com.velmarook.GlimtraHD' "$service" || fail "service file names no com.velmarook.GlimtraHD: $(cat "$service")"
grep -qx 'Exec=/usr/bin/glimtra-hd' "$service" || fail "service file starts no /usr/bin/glimtra-hd: $(cat "$service")"

# ---- the recording, from the installed tree alone
# The bus of this test knows the installed service, whose program is where the tree was installed.
mkdir -p "$work/services"
sed "s|^Exec=/usr/|Exec=$root/|" "$service" >"$work/services/com.velmarook.GlimtraHD.service"
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# The recorder's settings: logging of the compositing, the shared framework and the worker client,
# so that the log shows the files it loaded and the worker it started; the sample watermark stays
# without asking.
mkdir -p "$work/config" "$work/data" "$work/cache" "$work/movies"
cat >"$work/config/com.velmarook.glimtra-hd.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>vmrLoggingEnabled</key><true/>
  <key>applicationLoggingLevel</key><integer>4</integer>
  <key>sharedLoggingLevel</key><integer>4</integer>
  <key>quicktimeLoggingLevel</key><integer>4</integer>
  <key>kLoggingCompositing</key><true/>
  <key>tellMeAboutDefaultWatermark</key><false/>
</dict>
</plist>
EOF

cat >"$work/run-installed.sh" <<'EOF'
#!/usr/bin/env bash
# Runs with the build and source folders hidden (where a mount namespace can be made); everything
# comes from $work/stage/usr.
set -euo pipefail
work=$1 build=$2
root=$work/stage/usr
ctl=$root/bin/glimtra-ctl
fail() { echo "installed-recording: $*" >&2; [ -s "$work/app.log" ] && tail -n 40 "$work/app.log" >&2; exit 1; }
unset LD_LIBRARY_PATH QT_PLUGIN_PATH GLIMTRA_RESOURCES GLIMTRA_PLUGINS GLIMTRA_PRIVATE_FRAMEWORKS
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_VIDEOS_DIR=$work/movies
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus

# Every program, library and plug-in finds the libraries it links.
while read -r f; do
  missing=$(ldd "$f" | grep -F -e 'not found' -e "$build/" || true)
  [ -z "$missing" ] || fail "${f#"$root"} does not find its libraries in the installed tree: $missing"
done < <(find "$root" -type f \( -name '*.so' -o -perm -u+x \) -exec sh -c 'head -c 4 "$1" | grep -q ELF && echo "$1"' _ {} \;)

# The bus passes its standard error to the programs it starts: the recorder's log.
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
  </dev/null >/dev/null 2>"$work/app.log" 3>"$work/bus.address" &
echo $! >"$work/bus.pid"
for _ in $(seq 200); do [ -S "$work/bus" ] && [ -s "$work/bus.address" ] && break; sleep 0.05; done
[ -S "$work/bus" ] || fail "the test's bus did not start"

# The computer-audio device, so that the recording has both sounds and the recorder mixes them
# down through its worker; gone again when the run ends, for the tests after this one.
module=$(pactl load-module module-null-sink sink_name=glimtra_system_audio channels=2 \
  channel_map=front-left,front-right \
  "sink_properties=\"device.description='Soundflower (2ch)' glimtra.device.uid=SoundflowerEngine:0\"")
trap 'pactl unload-module "$module" 2>/dev/null || true' EXIT

# The first call starts the recorder (the bus waits for it to take its name).
[ "$("$ctl" get isMovieBeingRecorded)" = false ] || fail "the started recorder does not answer"
"$ctl" set movieDestination "$work/movies" >/dev/null || fail "cannot set the movies folder"
"$ctl" set countdownTimerEnabled false >/dev/null || fail "cannot turn the countdown off"
read -r sw sh < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
"$ctl" start || fail "the recording does not start"
"$ctl" wait recording --timeout 60 || fail "the recording does not begin"
# Five seconds of recording, a click every half second.
for i in $(seq 10); do
  xdotool mousemove $((sw / 4 + i * sw / 30)) $((sh / 3 + i * sh / 40)) click 1
  sleep 0.5
done
"$ctl" stop || fail "the recording does not stop"
"$ctl" wait idle --timeout 120 || fail "the recorder does not go idle"

# The movie is complete once it has left the temporary folder and reads as a movie.
temporary=$("$ctl" get temporaryStoragePath)
movie=""
for _ in $(seq 600); do
  movie=$(find "$work/movies" -maxdepth 1 -name '*.mov' -size +0 | head -n 1)
  if [ -n "$movie" ] && [ -z "$(find "$temporary" -maxdepth 1 -name '*.mov_*' 2>/dev/null)" ] \
     && ffprobe -v error "$movie" >/dev/null 2>&1; then
    break
  fi
  movie=""
  sleep 0.2
done
[ -n "$movie" ] || fail "no complete movie in $work/movies"
video=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$movie")
[ "$video" = h264 ] || fail "the movie's picture is '$video', not H.264"
decode=$(ffmpeg -nostdin -v error -i "$movie" -f null - 2>&1) || fail "the movie does not decode: $decode"
[ -z "$decode" ] || fail "the movie decodes with errors: $decode"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$movie")
[ "$frames" -gt 0 ] || fail "the movie has no frames"

# What the recorder loaded, from the installed tree.
grep -qF "Loading watermark $root/share/glimtra-hd/Glimtra-HD-Sample-Logo.png" "$work/app.log" \
  || fail "the sample watermark was not loaded from $root/share/glimtra-hd"
grep -qF "Loading patch $root/share/glimtra-hd/Halo.qtz" "$work/app.log" \
  || fail "the click animation was not loaded from $root/share/glimtra-hd"
# The worker is started for the finished movie's thumbnails, which may come after the movie is
# complete: its line is waited for.
started=""
for _ in $(seq 300); do
  if grep -qF "I will start $root/libexec/glimtra-hd/VMRQuicktimeProcess" "$work/app.log"; then
    started=yes
    break
  fi
  sleep 0.2
done
[ -n "$started" ] || fail "the worker was not started from $root/libexec/glimtra-hd"
grep -qF "Color bundle $root/lib/glimtra-hd/plugins/Colours_Leopard.bundle loaded OK" "$work/app.log" \
  || fail "the colour plug-in was not loaded from $root/lib/glimtra-hd/plugins"
if grep -E "does not build|does not exist on disk|Cannot find the executable" "$work/app.log"; then
  fail "the recorder missed a file of its own"
fi
echo "installed-recording: $(basename "$movie"): $frames frames, from $root"
EOF
chmod +x "$work/run-installed.sh"

# The build and the sources out of the way: a private mount namespace with empty folders over
# them (as root, else as root of a user namespace). Where neither can be made, the run goes on
# with them in place: the library paths checked above and the files the log names still show
# where everything came from.
if unshare --mount true 2>/dev/null; then
  unshare --mount --propagation private "$0" --hidden "$work" "$build" "$src"
elif unshare --map-root-user --mount true 2>/dev/null; then
  unshare --map-root-user --mount --propagation private "$0" --hidden "$work" "$build" "$src"
else
  echo "installed-recording: no mount namespace here (unshare); the build folder stays in place"
  "$work/run-installed.sh" "$work" "$build"
fi
