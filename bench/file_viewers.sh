#!/usr/bin/env bash
# Serves one 1080p H.264 file of about 8 Mbit/s to four ffmpeg readers and
# prints the server's CPU share (of one core) and peak resident memory.
# Usage: bench/file_viewers.sh [path/to/flumecast] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/flumecast}")
seconds=${2:-20}
dir=$(mktemp -d /tmp/fc-bench-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
server=""
trap 'kill $server 2>/dev/null || true; kill ${readers[@]:-} 2>/dev/null || true; rm -rf "$dir"' EXIT

echo "making a ${seconds}s 1080p H.264 file at 8 Mbit/s..."
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine -t $((seconds + 5)) \
  -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 4M -pix_fmt yuv420p -c:a aac "$dir/big.mp4"
cat > "$dir/flumecast.cfg" <<CFG
<config><serverip>127.0.0.1</serverip><serverport>$port</serverport>
<log_enable>1</log_enable><log_level>4</log_level>
<application><name>myapp</name></application></config>
CFG
(cd "$dir" && "$bin" -c flumecast.cfg > stdout.txt)
server=""
for _ in $(seq 100); do
  for pid in $(pgrep -x flumecast || true); do
    [ "$(readlink /proc/$pid/cwd)" = "$dir" ] && server=$pid
  done
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || { echo "server did not start"; exit 1; }

readers=()
for i in 1 2 3 4; do
  ffmpeg -v error -i "srt://127.0.0.1:$port?streamid=myapp/big.mp4&timeout=3000000" -c copy -f null - &
  readers+=($!)
done
sleep 2
ticks() { awk '{print $14 + $15}' /proc/$server/stat; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s.%N)
sleep $((seconds - 4))
t1=$(ticks); s1=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' /proc/$server/status)
awk -v t0=$t0 -v t1=$t1 -v s0=$s0 -v s1=$s1 -v hz=$hz -v peak=$peak 'BEGIN {
  printf "four file viewers: server CPU %.1f%% of one core, peak resident memory %.1f MB\n", 100 * (t1 - t0) / hz / (s1 - s0), peak / 1024 }'
kill -TERM $server
