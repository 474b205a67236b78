#!/usr/bin/env bash
# Publisher benchmark: hashing an artifact for a manifest, and serving it, each next to a
# common peer on the same file in the same run, with the server's peak memory.
#
#   bench/publish_bench.sh [size in MiB, default 1024] [orvn-publish, default build/release/...]
#
# Files go to a fresh folder under $TMPDIR (or /tmp), removed at the end. Needs curl and
# python3 (the peer server). Build with the release preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
publish=${2:-build/release/src/publish/orvn-publish}
[ -x "$publish" ] || { echo "bench: $publish fehlt (cmake --build --preset release --target orvn-publish)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvn-publish-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/release/files"
head -c $((mib << 20)) /dev/urandom > "$work/release/files/artifact.bin"
( cd "$work" && zip -q0 release/files/client.zip release/files/artifact.bin )
sync

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

t_manifest=$(seconds "$publish" manifest -out "$work/release/manifest.json" -client-version 1.0.0 \
  -client-archive "$work/release/files/client.zip" -client-executable release/files/artifact.bin)
t_sha=$(seconds sha256sum "$work/release/files/client.zip")

port_of() { sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1" | head -n 1; }
wait_port() {
  local p=""
  for _ in $(seq 100); do p=$(port_of "$1"); [ -n "$p" ] && break; sleep 0.1; done
  echo "$p"
}

"$publish" serve -port 0 "$work/release" 2>"$work/serve.log" &
pids+=($!)
ours=$!
port=$(wait_port "$work/serve.log")
url="http://127.0.0.1:$port/files/client.zip"
curl --noproxy '*' -fsS -o /dev/null "$url"  # warm the page cache and the server
t_ours=$(seconds curl --noproxy '*' -fsS -o /dev/null "$url")
hwm_ours=$(awk '/VmHWM/ {print $2}' "/proc/$ours/status")

python3 -m http.server --bind 127.0.0.1 0 --directory "$work/release" >"$work/python.log" 2>&1 &
pids+=($!)
py=$!
pyport=""
for _ in $(seq 100); do
  pyport=$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$work/python.log" | head -n 1)
  [ -n "$pyport" ] && break
  sleep 0.1
done
pyurl="http://127.0.0.1:$pyport/files/client.zip"
curl --noproxy '*' -fsS -o /dev/null "$pyurl"
t_py=$(seconds curl --noproxy '*' -fsS -o /dev/null "$pyurl")
hwm_py=$(awk '/VmHWM/ {print $2}' "/proc/$py/status")

printf 'Artefakt: %d MiB\n' "$mib"
printf '%-44s %8.2f s\n' "orvn-publish manifest (SHA-256, EVP)" "$t_manifest"
printf '%-44s %8.2f s   (%sx unsere Zeit)\n' "sha256sum" "$t_sha" "$(ratio "$t_sha" "$t_manifest")"
printf '%-44s %8.2f s   Spitzenspeicher %d KiB\n' "orvn-publish serve -> curl -o /dev/null" "$t_ours" "$hwm_ours"
printf '%-44s %8.2f s   Spitzenspeicher %d KiB   (%sx unsere Zeit)\n' "python3 -m http.server -> curl -o /dev/null" \
  "$t_py" "$hwm_py" "$(ratio "$t_py" "$t_ours")"
