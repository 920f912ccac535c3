#!/usr/bin/env bash
# Receives one 256 MiB body over loopback from nginx, with XHttpClient driven
# pass by pass as the worker drives it, and with curl, in the same run:
# throughput and CPU time per byte of both.
#
# nginx runs with its own configuration in a temporary folder, on a free
# loopback port, and is stopped at the end. Extra arguments go to the
# benchmark program (e.g. --benchmark_format=json).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$ROOT"

qz_install_packages scripts/apt/base.list scripts/apt/http.list
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

echo "== build (gcc, benchmarks)"
cmake -S "$ROOT" -B "$ROOT/build" -DQZ_BUILD_BENCH=ON >/dev/null
cmake --build "$ROOT/build" -j "$JOBS" --target http_bench

WORK="$(mktemp -d)"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# nginx's workers may run as another user: the folder must be readable.
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/temp"
SIZE=$((256 * 1024 * 1024))
head -c "$SIZE" /dev/urandom > "$WORK/www/body.bin"
chmod 644 "$WORK/www/body.bin"

PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat > "$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
}
EOF

"$NGINX" -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -f -o /dev/null -r 0-0 "http://127.0.0.1:$PORT/body.bin" && break
  sleep 0.1
done
curl -s -f -o /dev/null -r 0-0 "http://127.0.0.1:$PORT/body.bin" || { cat "$WORK/error.log"; exit 1; }

echo "== 256 MiB over loopback: XHttpClient (10 ms pause per pass) and curl"
QZ_HTTP_BENCH_PORT="$PORT" QZ_HTTP_BENCH_PATH=/body.bin QZ_HTTP_BENCH_SIZE="$SIZE" \
  "$ROOT/build/bin/http_bench" --benchmark_counters_tabular=true "$@"
