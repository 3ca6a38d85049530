# The request scenarios, the nginx beside the service and the figures of a
# wrk run, shared by bench/run, bench/fresh and bench/instructions.

# json_post FILE PATH BODY: a wrk script that POSTs BODY as JSON to PATH.
json_post() {
  printf 'wrk.method = "POST"\nwrk.path = "%s"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n' \
    "$2" "'$3'" > "$1"
}

# write_scenarios DIR: writes status.lua, access.lua, capture.lua (a 2 KB
# body) and cap-file.lua (the same body to a path where nginx keeps it in a
# file, as the service does) for wrk into DIR.
write_scenarios() {
  local dir=$1
  json_post "$dir/status.lua" /api/v1/events/status \
    '{"serialNumber":"T-100","model":"NT4","version":"1.2.3","uptime":90000000000,"temperature":21.5,"ip":"10.1.2.3","ts":"2026-12-15T10:00:00Z","ioActions":{"inputs":[{"name":"door","io":"1"}],"outputs":[{"name":"relay","io":"1"}]}}'
  json_post "$dir/access.lua" /api/v1/events/access \
    '{"serialNumber":"T-100","identification":{"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}},"workcode":0,"inOut":1,"ts":"2026-12-15T10:00:00Z"}'
  head -c 2048 /dev/urandom | base64 -w0 | head -c 2048 > "$dir/body2k"
  local name_path
  for name_path in capture:/cam/upload cap-file:/file/upload; do
    { echo 'wrk.method = "POST"'; echo "wrk.path = \"${name_path#*:}\""; printf 'wrk.body = "%s"\n' "$(cat "$dir/body2k")"; } \
      > "$dir/${name_path%%:*}.lua"
  done
}

# write_nginx_conf DIR PORT: DIR/nginx.conf for an nginx on PORT that answers
# the two event paths with the service's fixed bodies and everything else with
# an empty 200, writing one access-log line per request unbuffered. Under
# /file/ it first writes the body to a file of its own, removed once the
# request is answered. Its pid file, logs and body files go into DIR.
write_nginx_conf() {
  local dir=$1 port=$2
  local access_reply='{"user":null,"message":"Access granted","action":{"output":"1","input":"","timeout":5000000000},"confirmation":null}'
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
# Workers as whoever runs the benchmark, who may write the body files in DIR.
user $(id -un);
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 16384; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  server {
    listen 127.0.0.1:$port;
    location = /api/v1/events/status {
      default_type "application/json; charset=UTF-8";
      add_header Access-Control-Allow-Origin *;
      return 200 "{}\n";
    }
    location = /api/v1/events/access {
      default_type "application/json; charset=UTF-8";
      add_header Access-Control-Allow-Origin *;
      return 200 '$access_reply\n';
    }
    location / { return 200 ""; }
    # A return would discard the body unread: echo's module reads it.
    location /file/ {
      client_body_in_file_only clean;
      echo_read_request_body;
    }
  }
}
CONF
}

# cpu_ticks PID...: the CPU time (clock ticks, user + system) of the processes
# and the children of the first.
cpu_ticks() {
  local total=0
  for pid in "$@" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# wrk_figures SECONDS SCRIPT PORT PIDS...: one run of wrk -t2 -c64 (behind
# CLIENT_CPU's command, if set); prints "rps p50_ms p99_ms cpu_us_per_req",
# the CPU time being that of PIDS (cpu_ticks).
wrk_figures() {
  local seconds=$1 script=$2 port=$3; shift 3
  local before after out requests
  before=$(cpu_ticks "$@")
  out=$(${CLIENT_CPU[@]+"${CLIENT_CPU[@]}"} wrk -t2 -c64 -d"${seconds}s" --latency -s "$script" "http://127.0.0.1:$port")
  after=$(cpu_ticks "$@")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v out="$out" -v req="$requests" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    n = split(out, lines, "\n")
    for (i = 1; i <= n; i++) {
      split(lines[i], f, " ")
      if (f[1] == "Requests/sec:") rps = f[2]
      if (f[1] == "50%") p50 = f[2]
      if (f[1] == "99%") p99 = f[2]
    }
    printf "%s %s %s %.2f\n", rps, ms(p50), ms(p99), ticks / hz / req * 1e6
  }
  function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }'
}

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
