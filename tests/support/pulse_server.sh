#!/usr/bin/env bash
# A private PulseAudio server for the audio tests, with everything it keeps in the folder given
# (created when missing); it runs until it is sent SIGTERM. Its socket is DIR/native
# (PULSE_SERVER=unix:DIR/native). Usage: pulse_server.sh DIR [CLOCK_MS] (default:
# NIMBREL_TEST_AUDIO_CLOCK_MS, else 20).
#   sink "speakers" (48 kHz stereo, the default sink): its monitor is the system audio;
#   sink "mic_in" (44.1 kHz stereo): its monitor, remapped as the source "virtual_mic" (the
#     default source), is the microphone.
# Null sinks run on their own clock, so both deliver blocks continuously, silence included.
# Left alone, a null sink renders 2 s ahead, and a client that asks for less waits until that
# block has passed; a recorder of each monitor keeps them at CLOCK_MS, as sound cards run: at
# the smallest latency any client asks for (20 ms: another program plays or records at low
# latency; 100 ms or more: the clients under test set the pace).
# Speech is played into either sink (pacat -d speakers / -d mic_in).
set -euo pipefail
dir=${1:?usage: pulse_server.sh DIR [CLOCK_MS]}
clock_ms=${2:-${NIMBREL_TEST_AUDIO_CLOCK_MS:-20}}
mkdir -p "$dir/runtime" "$dir/state"
cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=mic_in rate=44100 channels=2
load-module module-remap-source source_name=virtual_mic master=mic_in.monitor
set-default-sink speakers
set-default-source virtual_mic
PA
export HOME=$dir XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state
export PULSE_SERVER=unix:$dir/native PULSE_COOKIE=$dir/cookie
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-target=stderr \
  -F "$dir/server.pa" &
server=$!
keep=()
trap 'kill "$server" "${keep[@]}" 2>/dev/null; wait' EXIT
trap 'exit 0' TERM INT
for _ in $(seq 200); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
for monitor in speakers.monitor mic_in.monitor; do
  pacat --record --raw --format=s16le --latency-msec="$clock_ms" --client-name=keep-clock -d "$monitor" >/dev/null &
  keep+=($!)
done
wait "$server"
