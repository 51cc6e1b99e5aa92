#!/usr/bin/env bash
# One stored room of tests/data/rooms: made again by its script, it is the
# same bytes (the stored rooms stay what room-ir makes), and run takes its two
# responses as the room's paths.
#
#   stored_rooms_test.sh ANC_ROOM ROOMS_DIR NAME
set -euo pipefail

room=$1
rooms=$2
name=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$rooms/make-rooms" "$room" "$work" >"$work/report" ||
  { cat "$work/report"; echo "make-rooms failed" >&2; exit 1; }
for side in left right; do
  cmp "$rooms/$name/$side.wav" "$work/$name/$side.wav" ||
    { echo "$name/$side.wav is not what make-rooms makes now: run it and commit the rooms" >&2; exit 1; }
done

"$room" run -q -s 2 --keys 0:n*29 --left-ir "$rooms/$name/left.wav" \
  --right-ir "$rooms/$name/right.wav" >"$work/run"
grep -q '^guard events:' "$work/run" || { cat "$work/run"; echo "run printed no summary" >&2; exit 1; }
echo "$name: the same bytes, and run takes it"
