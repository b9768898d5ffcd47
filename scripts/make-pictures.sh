#!/usr/bin/env bash
# Regenerates the README's stage pictures in docs/ with armor_replay: one real
# frame (purdue/easy, output_0246.jpg) as the mask, the validated light bars,
# the ranked plates and the full overlays, each cut to the same region.
#   make-pictures.sh [ARMOR_REPLAY] [DATA_DIR]
# Defaults: build/armor_replay and ../shared/data beside the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
replay="${1:-$root/build/armor_replay}"
data="${2:-$root/../shared/data}"
frame="$data/real/purdue/easy/output_0246.jpg"
crop="140,370,400,200"   # the plate and its neighbours, x,y,width,height

[ -x "$replay" ] || { echo "make-pictures: no armor_replay at $replay (build first)" >&2; exit 1; }
[ -f "$frame" ] || { echo "make-pictures: frame not found: $frame" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for kind in mask bars plates annotated; do
  mkdir "$work/$kind"
  "$replay" --source "$frame" --quiet --image-kind "$kind" --crop "$crop" --write-images "$work/$kind"
  name="$kind"; [ "$kind" = annotated ] && name=overlays
  out="$root/docs/stage-$name.png"
  cp "$work/$kind/frame_000000.png" "$out"
  echo "$out: $(stat -c %s "$out") bytes"
done
