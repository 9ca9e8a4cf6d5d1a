#!/usr/bin/env bash
# The demo behind `make run`: the engine in a network namespace of its own,
# two simulated tuners and a simulated cloud record service in a second one,
# all on one private link that this host joins as 10.77.0.1 (the engine is
# 10.77.0.2). Neither namespace has a default route, so nothing reaches the real
# LAN. tools/demo_setup.py builds it all (the system tests use it too); Ctrl-C
# ends the engine and the peers and removes the namespaces and the link.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=$root/build/quillvane_record
record_path=$root/var/demo/

if [ "$(id -u)" -ne 0 ]; then
  echo "make run needs root: it creates network namespaces and a veth link" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  echo "$binary is missing: run make build" >&2
  exit 1
fi
mkdir -p "$record_path"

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

# The demo runs until Ctrl-C, which it takes as the normal end (status 0).
exec python3 "$root/tools/demo_setup.py" run --record-path "$record_path" --work-dir "$root/var" \
  --binary "$binary" --host-link
