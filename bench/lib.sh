# Shared helpers for the end-to-end benchmarks: a throw-away nginx baseline,
# waiting for ports, and wrk figures.

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

bench_wait_port() {
  local port=$1
  for _ in $(seq 1 500); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "nothing listens on port $port" >&2
  return 1
}

# Starts nginx with `workers` worker processes on `port`; the `locations`
# text goes inside the server block. Sets NGINX_DIR.
bench_start_nginx() {
  local port=$1 workers=$2 locations=$3
  NGINX_DIR=$(mktemp -d)
  cat > "$NGINX_DIR/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NGINX_DIR/body;
  proxy_temp_path $NGINX_DIR/proxy;
  fastcgi_temp_path $NGINX_DIR/fastcgi;
  uwsgi_temp_path $NGINX_DIR/uwsgi;
  scgi_temp_path $NGINX_DIR/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    $locations
  }
}
CONF
  nginx -c "$NGINX_DIR/nginx.conf" -p "$NGINX_DIR" &
  NGINX_PID=$!
  bench_wait_port "$port"
}

bench_stop_nginx() {
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$NGINX_DIR"
}

# Requests per second reported by wrk.
bench_wrk_rps() {
  wrk "$@" | awk '/Requests\/sec/ {print $2}'
}
