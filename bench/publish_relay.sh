#!/usr/bin/env bash
# Relay cost of a published stream: an 8 Mbit/s H.264+AAC publisher (ffmpeg)
# watched by three viewers (the server takes four peers in all), with the
# server's CPU share and peak memory read from /proc; then the delay the
# server adds, from publish_latency (libsrt publisher and viewers in one
# process, direct SRT hops at the same latency as the baseline, and one viewer
# leaving at the end). Usage: bench/publish_relay.sh [build dir] [seconds]
set -euo pipefail

build=$(realpath "${1:-build}")
seconds=${2:-20}
server_bin=$build/flumecast
latency_bin=$build/bench/publish_latency
[ -x "$server_bin" ] && [ -x "$latency_bin" ] || { echo "build $build first" >&2; exit 1; }

dir=$(mktemp -d /tmp/flumecast_bench_XXXXXX)
pids=()
server=""
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    sleep 1
    rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/flumecast.cfg" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config>
  <serverip>127.0.0.1</serverip>
  <serverport>$port</serverport>
  <log_enable>1</log_enable>
  <log_level>4</log_level>
  <application><name>myapp</name></application>
</config>
EOF

echo "making an 8 Mbit/s H.264+AAC clip..."
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 10 \
    -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 50 -b:v 8M -minrate 8M -maxrate 8M -bufsize 2M \
    -c:a aac -ac 2 -shortest "$dir/clip.mp4"

(cd "$dir" && "$server_bin" -c flumecast.cfg > stdout.txt)
# The server detaches; find it by its working directory.
for _ in $(seq 50); do
    for p in $(pgrep -x flumecast || true); do
        [ "$(readlink "/proc/$p/cwd")" = "$dir" ] && server=$p
    done
    [ -n "$server" ] && break
    sleep 0.1
done
[ -n "$server" ] || { echo "server did not start" >&2; cat "$dir/stdout.txt"; exit 1; }

url="srt://127.0.0.1:$port?streamid=myapp/cam"
ffmpeg -v error -re -stream_loop -1 -i "$dir/clip.mp4" -c copy -f mpegts "$url,m=publish" 2> "$dir/pub.txt" &
pids+=($!)
sleep 3
for i in 1 2 3; do
    ffmpeg -v error -i "$url&timeout=3000000" -c copy -f null - 2> "$dir/view$i.txt" &
    pids+=($!)
done
sleep 2

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$server/stat"; }
c0=$(cpu); t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu); t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()

echo "publisher + 3 viewers, 8 Mbit/s H.264+AAC for ${seconds} s:"
awk -v c="$((c1 - c0))" -v t0="$t0" -v t1="$t1" -v hz="$ticks" \
    'BEGIN { printf "  server CPU: %.1f %% of one core\n", 100 * c / hz / (t1 - t0) }'
echo "  server peak resident memory: $((hwm / 1024)) MiB"
sleep 2

echo "latency, synthetic 8 Mbit/s stream, publisher + 3 viewers:"
"$latency_bin" "$port" "$seconds" 3 | sed 's/^/  /'
