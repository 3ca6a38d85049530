# The request scenarios, shared by bench/run and bench/instructions.
# write_scenarios DIR: writes status.lua, access.lua and capture.lua (with a
# 2 KB body) for wrk into DIR.
write_scenarios() {
  local dir=$1
  head -c 2048 /dev/urandom | base64 -w0 | head -c 2048 > "$dir/body2k"
  cat > "$dir/status.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/api/v1/events/status"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"serialNumber":"T-100","model":"NT4","version":"1.2.3","uptime":90000000000,"temperature":21.5,"ip":"10.1.2.3","ts":"2026-12-15T10:00:00Z","ioActions":{"inputs":[{"name":"door","io":"1"}],"outputs":[{"name":"relay","io":"1"}]}}'
LUA
  cat > "$dir/access.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/api/v1/events/access"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"serialNumber":"T-100","identification":{"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}},"workcode":0,"inOut":1,"ts":"2026-12-15T10:00:00Z"}'
LUA
  { echo 'wrk.method = "POST"'; echo 'wrk.path = "/cam/upload"'; printf 'wrk.body = "%s"\n' "$(cat "$dir/body2k")"; } > "$dir/capture.lua"
}
