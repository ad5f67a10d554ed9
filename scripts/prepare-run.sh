#!/usr/bin/env bash
# Prepares a run directory for `make run`: a default configuration with every
# element, and a ten-second H.264 + AAC sample file to play.
set -euo pipefail
dir=${1:-run}
mkdir -p "$dir"
cd "$dir"

if [ ! -f flumecast.cfg ]; then
cat > flumecast.cfg <<'CFG'
<?xml version="1.0" encoding="UTF-8"?>
<config>
  <!-- Address to listen on; empty: the host's own addresses. -->
  <serverip></serverip>
  <!-- SRT port; values outside 1..65535 give 8080. -->
  <serverport>8080</serverport>
  <!-- 1: also listen on IPv6. -->
  <ipv6_enable>0</ipv6_enable>
  <!-- How many times a file is played in all (0 or 1: once). -->
  <loop_nums>1</loop_nums>
  <!-- 1: keep the log open; 0: close it after start. -->
  <log_enable>1</log_enable>
  <!-- Log threshold: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL. -->
  <log_level>2</log_level>

  <application>
    <!-- First part of every stream id: myapp/<name>. -->
    <name>myapp</name>
    <!-- Output rule: applies to stream names that match url. -->
    <output>
      <!-- Empty: every name; "*.mp4": names ending in .mp4; else a substring. -->
      <url>screenlive</url>
      <video>
        <codec>h264</codec>          <!-- h264 or h265 -->
        <width>0</width>             <!-- 0: same as the source -->
        <height>0</height>
        <framerate>25</framerate>    <!-- 0: same as the source -->
        <bitrate>0</bitrate>         <!-- kbit/s; 0: encoder default -->
      </video>
      <audio>
        <codec>aac</codec>
        <samplerate>44100</samplerate>
        <channels>2</channels>
        <bitrate>0</bitrate>
      </audio>
    </output>
    <!-- Proxy stream: viewers of myapp/<suffix> get the pulled source.
    <proxy>
      <suffix>cam1</suffix>
      <url>rtsp://192.0.2.10/stream</url>
      <user></user>
      <pass></pass>
      <transfer>tcp</transfer>       tcp, udp or multicast
      <ondemand>1</ondemand>          1: pull only while someone watches
      <output>
        <video><codec>h264</codec><width>1280</width><height>720</height></video>
        <audio><codec>aac</codec></audio>
      </output>
    </proxy>
    -->
  </application>
</config>
CFG
fi

if [ ! -f test.mp4 ]; then
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -shortest test.mp4
fi

cat <<'MSG'

flumecast starts, prints its banner and detaches from the terminal.
Play the sample:   ffplay "srt://127.0.0.1:8080?streamid=myapp/test.mp4"
Probe it:          ffprobe "srt://127.0.0.1:8080?streamid=myapp/test.mp4"
Stop the server:   pkill -TERM -x flumecast   (or kill <pid>)

MSG
