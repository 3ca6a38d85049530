# The request scenarios and the nginx beside the service, shared by bench/run
# and bench/instructions.

# json_post FILE PATH BODY: a wrk script that POSTs BODY as JSON to PATH.
json_post() {
  printf 'wrk.method = "POST"\nwrk.path = "%s"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n' \
    "$2" "'$3'" > "$1"
}

# write_scenarios DIR: writes status.lua, access.lua and capture.lua (with a
# 2 KB body) for wrk into DIR.
write_scenarios() {
  local dir=$1
  json_post "$dir/status.lua" /api/v1/events/status \
    '{"serialNumber":"T-100","model":"NT4","version":"1.2.3","uptime":90000000000,"temperature":21.5,"ip":"10.1.2.3","ts":"2026-12-15T10:00:00Z","ioActions":{"inputs":[{"name":"door","io":"1"}],"outputs":[{"name":"relay","io":"1"}]}}'
  json_post "$dir/access.lua" /api/v1/events/access \
    '{"serialNumber":"T-100","identification":{"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}},"workcode":0,"inOut":1,"ts":"2026-12-15T10:00:00Z"}'
  head -c 2048 /dev/urandom | base64 -w0 | head -c 2048 > "$dir/body2k"
  { echo 'wrk.method = "POST"'; echo 'wrk.path = "/cam/upload"'; printf 'wrk.body = "%s"\n' "$(cat "$dir/body2k")"; } > "$dir/capture.lua"
}

# write_nginx_conf DIR PORT: DIR/nginx.conf for an nginx on PORT that answers
# the two event paths with the service's fixed bodies and everything else with
# an empty 200, writing one access-log line per request unbuffered. Its pid
# file and logs go into DIR.
write_nginx_conf() {
  local dir=$1 port=$2
  local access_reply='{"user":null,"message":"Access granted","action":{"output":"1","input":"","timeout":5000000000},"confirmation":null}'
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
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
  }
}
CONF
}
