#!/usr/bin/env bash
# The demo behind `make run`: the engine in the foreground inside a network
# namespace of its own, joined to this host by one veth link (this host
# 10.77.0.1, the engine 10.77.0.2). The namespace has no default route, so the
# engine reaches nothing but this host over that link, never the real LAN.
# Ctrl-C ends the engine and removes the namespace and the link.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=$root/build/quillvane_record
namespace=qv-demo
host_link=qvdemo0      # this host's end of the link
engine_link=qvdemo1    # the engine's end, inside the namespace
host_address=10.77.0.1
engine_address=10.77.0.2
port=5004
record_path=$root/var/demo/
conf=$root/var/demo.conf
engine_pid=""

if [ "$(id -u)" -ne 0 ]; then
  echo "make run needs root: it creates a network namespace and a veth link" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  echo "$binary is missing: run make build" >&2
  exit 1
fi

# Remove what an earlier demo left behind: its processes (found by the
# namespace, started by this script), the namespace and the link.
remove_namespace() {
  if ip netns list | grep -qw "^$namespace"; then
    for pid in $(ip netns pids "$namespace"); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$namespace"
  fi
  ip link del "$host_link" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  remove_namespace
  echo "demo stopped; namespace $namespace removed"
}

remove_namespace
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$namespace"
ip -n "$namespace" link set lo up
ip link add "$host_link" type veth peer name "$engine_link" netns "$namespace"
ip addr add "$host_address/24" dev "$host_link"
ip link set "$host_link" up
ip -n "$namespace" addr add "$engine_address/24" dev "$engine_link"
ip -n "$namespace" link set "$engine_link" up

# The configuration is written once; the engine adds its generated StorageID
# to it on first start, which must survive later runs.
mkdir -p "$record_path"
if [ ! -f "$conf" ]; then
  printf 'RecordPath=%s\nPort=%s\n' "$record_path" "$port" > "$conf"
fi

# A first demo gets a few short recordings, so the library has something to
# browse and play: ffmpeg makes the stream, the engine's own header writer the file.
fixture=$root/build/tools/recording_fixture
if ! find "$record_path" -name '*.mpg' -print -quit | grep -q . && command -v ffmpeg >/dev/null && [ -x "$fixture" ]; then
  echo "making demo recordings in $record_path ..."
  now=$(date +%s)
  make_recording() {  # title episode-title series-id program-id number minutes-ago tone
    local folder="$record_path$1" start=$((now - $6 * 60)) stream
    stream=$(mktemp --suffix=.ts)
    ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=frequency=$7" -t 20 \
      -c:v mpeg2video -b:v 2M -c:a mp2 -f mpegts "$stream"
    mkdir -p "$folder"
    "$fixture" --set "Title=$1" --set "EpisodeTitle=$2" --set "SeriesID=$3" --set "ProgramID=$4" \
      --set "EpisodeNumber=S01E0$5" --set Category=series --set ChannelNumber=5.1 --set ChannelName=DEMO \
      --set "Synopsis=A short test pattern recorded for the demo." \
      --int "StartTime=$start" --int "EndTime=$((start + 1800))" \
      --int "RecordStartTime=$start" --int "RecordEndTime=$((start + 20))" \
      --payload "$stream" "$folder/$1 S01E0$5.mpg" >/dev/null
    rm -f "$stream"
  }
  make_recording "Test Pattern" "Colour Bars" C100001 EP100001001 1 300 440
  make_recording "Test Pattern" "Moving Square" C100001 EP100001002 2 200 550
  make_recording "Night Sky" "The Long Tone" C100002 EP100002001 1 100 660
fi

ip netns exec "$namespace" "$binary" foreground --conf="$conf" &
engine_pid=$!

url="http://$engine_address:$port/"
echo "Quillvane RECORD demo: engine pid $engine_pid in namespace $namespace"
echo "  configuration  $conf"
echo "  record path    $record_path"
echo "  open $url in a browser on this host"
echo "Ctrl-C stops the demo."

# Say whether the web server answers within 10 s; the engine keeps running either way.
answering=no
for _ in $(seq 1 50); do
  kill -0 "$engine_pid" 2>/dev/null || break
  if curl -s -o /dev/null --max-time 1 "$url"; then answering=yes; break; fi
  sleep 0.2
done
if [ "$answering" = yes ]; then
  echo "  $url is answering"
else
  echo "  $url does not answer (yet)"
fi
wait "$engine_pid" || echo "the engine ended with status $?" >&2
