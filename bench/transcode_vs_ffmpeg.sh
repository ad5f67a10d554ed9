#!/bin/sh
# Re-encodes one 5-second 1080p H.264 file to 1280x720 H.264 twice, with the
# same x264 settings (ultrafast, zero latency, one thread, one decoding
# thread): in process through the transcoding chain (transcode_bench) and
# with the ffmpeg command line. Prints both speeds and their ratio.
# Usage: bench/transcode_vs_ffmpeg.sh [build dir, default build]
set -eu
BUILD=${1:-build}
BENCH="$BUILD/bench/transcode_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build first (make build)"; exit 1; }

DIR=$(mktemp -d /tmp/fc_transcode_cmp_XXXXXX)
trap 'rm -rf "$DIR"' EXIT
SRC="$DIR/src.mp4"
ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=5 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$SRC"
FRAMES=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$SRC")

# In process: pictures per second as the benchmark's fps counter (mean of its runs).
CHAIN_FPS=$(TRANSCODE_BENCH_SRC="$SRC" "$BENCH" --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /Transcode/ { printf "%.1f", $NF; exit }')

# The same re-encode with the ffmpeg command line; the bit rate is the one the
# encoder computes for 1280x720 at 25 frames per second.
START=$(date +%s.%N)
ffmpeg -nostdin -y -v error -threads 1 -i "$SRC" -an -filter_threads 1 -vf scale=1280:720 \
    -c:v libx264 -preset ultrafast -tune zerolatency -threads 1 -profile:v main -g 25 -b:v 1005k \
    -f null -
END=$(date +%s.%N)
FFMPEG_FPS=$(echo "$FRAMES $START $END" | awk '{ printf "%.1f", $1 / ($3 - $2) }')

echo "pictures:          $FRAMES (1920x1080 -> 1280x720, H.264)"
echo "transcoding chain: $CHAIN_FPS fps"
echo "ffmpeg:            $FFMPEG_FPS fps"
echo "$CHAIN_FPS $FFMPEG_FPS" | awk '{ printf "ratio chain/ffmpeg: %.2f\n", $1 / $2 }'
