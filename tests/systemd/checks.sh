# shellcheck shell=bash
# The checks of ./scripts/systemd-check, run against the booted container:
# sourced there, after `inside` (a command in the container), pass, fail,
# check, $files (the packages and tools in the container), $version and
# $newer (the two packages' versions) and $work (a scratch directory here).

unit=nodra-server.service
state=/var/lib/nodra-server
defaults=/etc/default/nodra-server

show() { inside systemctl show -p "$1" --value "$unit"; }
main_pid() { show MainPID; }
# wait_until SECONDS COMMAND...: true once the command succeeds, false if it
# has not within SECONDS.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
# The HTTP status of one request (000 when none came).
status_event() {
  inside curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"serialNumber":"T-1"}' http://127.0.0.1:46849/api/v1/events/status || true
}
access_event() {
  inside curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary @"$files/access.json" http://127.0.0.1:46849/api/v1/events/access || true
}
# post_alarm PLATE: the example alarm, its forwarded plate made PLATE.
post_alarm() {
  inside sh -c "sed 's/B-KX 1043/$1/' $files/alarm.xml |
    curl -s -m 20 -o /dev/null -w '%{http_code}' --data-binary @- http://127.0.0.1:46849/SendAlarmData" || true
}
# set_default NAME [VALUE]: the setting in /etc/default/nodra-server, or
# none when no value; read at the next start.
set_default() {
  inside sed -i "/^$1=/d" "$defaults"
  (($# < 2)) || inside sh -c "echo '$1=$2' >>$defaults"
}
restart() { inside systemctl restart "$unit"; }
# signal NAME: sent to the main process (never to a process group: a PID of
# 0 would be this script's).
signal() {
  local pid
  pid=$(main_pid)
  ((pid > 1)) && inside kill -"$1" "$pid"
}
# receiver NAME PORT OPTION...: a plate receiver (receiver.py) as a unit of
# its own, its plates in $files/NAME.plates.
receiver() {
  local name=$1 port=$2
  shift 2
  inside systemd-run --quiet --unit="receiver-$name" python3 "$files/receiver.py" "$port" "$files/$name.plates" "$@"
  wait_until 10 inside bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null
}
delivered() { inside grep -q "$2" "$files/$1.plates" 2>/dev/null; }
# A main process other than PID, and one at all.
restarted_from() { local now; now=$(main_pid); [[ $now != 0 && $now != "$1" ]]; }
# Now, for journal's --since. (journalctl --after-cursor with matches that
# its cursor's entry does not meet leaves out the first entry that meets them.)
now() { date +@%s.%N; }
# journal SINCE OPTION...: the unit's messages since then.
journal() {
  local from=$1
  shift
  inside journalctl -u "$unit" -q -o cat --since="$from" "$@"
}
# journal_has SINCE TEXT OPTION...
journal_has() {
  local from=$1 text=$2
  shift 2
  journal "$from" "$@" | grep -q -- "$text"
}
# load SECONDS WORKERS PAUSE_MS: status events from load.py, its counts in
# $work/load (started in the background: wait for it).
load() { inside python3 "$files/load.py" "$@" >"$work/load" 2>"$work/load-errors"; }
# All sent, all answered 200, and at least MIN of them.
load_all_answered() {
  local sent answered other
  read -r _ sent _ answered _ other <"$work/load"
  [[ -n $sent && $sent == "$answered" && $other == 0 && $sent -ge $1 ]]
}

check_install() {
  inside apt-get install -y -q "$files/old.deb" >"$work/apt" 2>&1 || cat "$work/apt" >&2
  check "apt installs $version" test "$(inside dpkg-query -W -f='${Version}' nodra-server)" == "$version"
  check "postinst enabled the service, started it and its socket" \
    inside sh -c "systemctl is-enabled --quiet $unit && systemctl is-active --quiet $unit nodra-server.socket"
  check "a status event is answered 200" test "$(status_event)" == 200
}

check_sandbox() {
  local pid uid user writable caps
  pid=$(main_pid)
  uid=$(inside awk '/^Uid:/ {print $2}' "/proc/$pid/status")
  user=$(inside ps -o user= -p "$pid")
  # systemd's range of dynamic users
  check "runs as its dynamic user $user ($uid)" \
    test "$user" == nodra-server -a "$uid" -ge 61184 -a "$uid" -le 65519
  caps=$(inside grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' "/proc/$pid/status" | awk '{print $2}' | sort -u)
  check "no capabilities (effective, permitted, bounding, ambient: $caps)" test "$caps" == 0000000000000000
  # In its own mount namespace every directory but the state directory (and
  # its private /tmp, /var/tmp and /dev) is read-only or out of sight: even
  # root, whom no permission stops, can write nowhere else there. Its user
  # can write in the state directory.
  writable=$(inside nsenter -t "$pid" -m -- sh -c '
    for d in / /etc /usr /usr/sbin /var /var/lib /var/log /var/cache /var/mail /root /home /run /run/lock \
      /srv /opt /media /mnt '"$state"'; do
      if (echo probe >"$d/write-probe") 2>/dev/null; then echo "$d"; rm -f "$d/write-probe"; fi
    done' | xargs)
  check "its sandbox leaves $state writable and no other directory of the system (writable: ${writable:-none})" \
    test "$writable" == "$state"
  check "its user can write in $state" \
    inside nsenter -t "$pid" -m -S "$uid" -G "$uid" -- sh -c "echo probe >$state/write-probe && rm $state/write-probe"
}

check_socket_activation() {
  local pid
  # (systemctl warns that the socket would start it again: that is the point.)
  inside systemctl stop "$unit" 2>/dev/null
  pid=$(main_pid)
  check "stopped, its socket still listening" \
    test "$pid" == 0 -a "$(inside systemctl is-active nodra-server.socket)" == active
  check "the first connection starts it, and is answered 200" test "$(status_event)" == 200
  check "started by that connection" test "$(main_pid)" != 0
}

check_restart_under_load() {
  local before
  before=$(show InvocationID)
  load 14 4 5 &
  local loading=$!
  sleep 4
  inside systemctl restart "$unit"
  sleep 4
  inside systemctl restart "$unit"
  wait "$loading"
  check "two restarts under a steady load refuse and lose no request ($(cat "$work/load"))" load_all_answered 500
  check "restarted" test "$(show InvocationID)" != "$before"
  sed 5q "$work/load-errors" >&2
}

check_journal() {
  local from errors all
  set_default PLATE_RECEIVER_HOST 127.0.0.1:9
  set_default PLATE_RETRY_FOR
  restart
  from=$(now)
  check "an alarm whose plate cannot be delivered is answered 200" test "$(post_alarm J-1)" == 200
  check "an access event is answered 200" test "$(access_event)" == 200
  # Records reach the journal in batches, not always in the order written:
  # both awaited, then a moment for any further one.
  wait_until 10 journal_has "$from" '"level":"debug"' || true
  wait_until 10 journal_has "$from" 'Plate not delivered' -p err || true
  sleep 1
  errors=$(journal "$from" -p err)
  all=$(journal "$from")
  check "journalctl -p err shows exactly the failed plate post's error record: $errors" \
    test "$(grep -c . <<<"$errors")" == 1 -a -n "$(grep '"level":"error"' <<<"$errors" | grep 'Plate not delivered')"
  check "journalctl -p err leaves out the other $(($(grep -c . <<<"$all") - 1)) records, info ones among them" \
    test "$(grep -c . <<<"$all")" -gt 2 -a "$(grep -c '"level":"info"' <<<"$all")" -gt 0 \
    -a "$(grep -c '"level":"info"' <<<"$errors")" == 0
  check "journalctl -p info hides the debug records, which -p debug shows" \
    test "$(journal "$from" -p info | grep -c '"level":"debug"')" == 0 -a "$(grep -c '"level":"debug"' <<<"$all")" -gt 0
}

check_crashes() {
  local sig pid restarts start
  set_default PLATE_RECEIVER_HOST 127.0.0.1:8080
  set_default PLATE_RETRY_FOR 5m
  restart
  for sig in SEGV KILL; do
    restarts=$(show NRestarts)
    check "an alarm with no receiver running is answered 200" test "$(post_alarm "CRASH-$sig")" == 200
    pid=$(main_pid)
    start=$SECONDS
    signal "$sig"
    # Started after the crash, so that the plate was still waiting at it.
    receiver crash 8080
    wait_until 10 restarted_from "$pid" || true
    check "killed by SIG$sig, restarted after $((SECONDS - start)) s (RestartSec=$(show RestartUSec); now $(show ActiveState), $(show Result))" \
      test "$(restarted_from "$pid" && show NRestarts)" == $((restarts + 1))
    check "the plate waiting at the crash is delivered after it" wait_until 20 delivered crash "CRASH-$sig"
    inside systemctl stop receiver-crash
  done
}

check_https() {
  local tls=$work/tls from errors
  mkdir -p "$tls"
  (
    cd "$tls" || exit
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=nodra-check-ca -keyout ca.key -out ca.crt
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout trusted.key -out trusted.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san
    openssl x509 -req -in trusted.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san -out trusted.crt
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
      -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout untrusted.key -out untrusted.crt
  ) >/dev/null 2>&1
  cp "$tls"/{trusted,untrusted}.{crt,key} "$machine$files/"
  cp "$tls/ca.crt" "$machine/usr/local/share/ca-certificates/nodra-check-ca.crt"
  inside update-ca-certificates >/dev/null 2>&1
  receiver trusted 8443 --tls "$files/trusted.crt" "$files/trusted.key"
  receiver untrusted 8444 --tls "$files/untrusted.crt" "$files/untrusted.key"
  receiver to-trusted 8081 --redirect https://localhost:8443/new-plate
  receiver to-untrusted 8082 --redirect https://localhost:8444/new-plate

  set_default PLATE_RECEIVER_HOST 127.0.0.1:8081
  set_default PLATE_RETRY_FOR
  restart
  post_alarm HTTPS-1 >/dev/null
  check "a plate redirected to HTTPS, its certificate signed by a CA in the trust store, is delivered" \
    delivered trusted HTTPS-1
  set_default PLATE_RECEIVER_HOST 127.0.0.1:8082
  restart
  from=$(now)
  post_alarm HTTPS-2 >/dev/null
  wait_until 10 journal_has "$from" 'Plate not delivered' -p err || true
  errors=$(journal "$from" -p err)
  check "one redirected to HTTPS with an untrusted certificate is not: $errors" \
    test -z "$(delivered untrusted HTTPS-2 && echo delivered)" -a -n "$(grep 'Plate not delivered' <<<"$errors" | grep -i certificate)"
  inside systemctl stop receiver-trusted receiver-untrusted receiver-to-trusted receiver-to-untrusted
}

# The service's last ping later than the monotonic microsecond FIRST.
pinged_since() { (($(show WatchdogTimestampMonotonic) > $1)); }

check_watchdog() {
  local first pid restarts from start
  check "WatchdogSec=$(show WatchdogUSec)" test "$(show WatchdogUSec)" == 10s
  first=$(show WatchdogTimestampMonotonic)
  check "it pings the watchdog" wait_until 8 pinged_since "$first"
  pid=$(main_pid)
  restarts=$(show NRestarts)
  from=$(now)
  load 25 8 0
  check "busy under load for 25 s, all answered ($(cat "$work/load")), and never killed" \
    test "$(main_pid)" == "$pid" -a "$(show NRestarts)" == "$restarts" -a \
    -z "$(journal "$from" | grep -i watchdog)" -a "$(load_all_answered 1000 && echo yes)" == yes
  start=$SECONDS
  signal STOP
  wait_until 20 restarted_from "$pid" || true
  check "stopped with SIGSTOP, killed by the watchdog and restarted after $((SECONDS - start)) s" \
    test "$(restarted_from "$pid" && journal "$from" | grep -ci 'watchdog timeout')" == 1
  restarted_from "$pid" || signal CONT
  check "then answers again" test "$(status_event)" == 200
}

check_upgrade() {
  local before
  set_default PLATE_RETRY_FOR 15m
  restart
  post_alarm UPGRADE >/dev/null
  inside touch "$state/kept-across-upgrade"
  before=$(show InvocationID)
  inside apt-get install -y -q "$files/new.deb" >"$work/apt" 2>&1 || cat "$work/apt" >&2
  check "apt upgrades to $newer" test "$(inside dpkg-query -W -f='${Version}' nodra-server)" == "$newer"
  check "postinst restarted the service" \
    test "$(show InvocationID)" != "$before" -a "$(show ActiveState)" == active -a "$(status_event)" == 200
  check "the upgrade keeps the changed $defaults and what $state holds" \
    inside sh -c "grep -qx PLATE_RETRY_FOR=15m $defaults && test -s $state/plates.db && test -e $state/kept-across-upgrade"
}

check_remove_and_purge() {
  inside apt-get remove -y -q nodra-server >"$work/apt" 2>&1 || cat "$work/apt" >&2
  check "apt removes it: service and socket stopped, nothing listens" \
    test "$(inside systemctl is-active "$unit" nodra-server.socket | xargs)" == "inactive inactive" -a "$(status_event)" == 000
  check "removal deletes the binary and the units, keeps $defaults and $state, masks the unit" \
    inside sh -c "! test -e /usr/sbin/nodra-server && ! test -e /lib/systemd/system/$unit &&
      test -f $defaults && test -s $state/plates.db &&
      test \"\$(readlink /etc/systemd/system/$unit)\" = /dev/null"
  inside dpkg --purge nodra-server >"$work/apt" 2>&1 || cat "$work/apt" >&2
  check "dpkg purges it: $defaults, the state directory and the mask are gone" \
    inside sh -c "! dpkg-query -W -f='\${Status}' nodra-server 2>/dev/null | grep -q installed &&
      ! test -e $defaults && ! test -e $state && ! test -e /var/lib/private/nodra-server &&
      ! test -L /etc/systemd/system/$unit"
}

# Every step, or those named in SYSTEMD_CHECK_STEPS (install first).
run_checks() {
  local step start
  for step in ${SYSTEMD_CHECK_STEPS:-install sandbox socket_activation restart_under_load journal crashes https \
    watchdog upgrade remove_and_purge}; do
    start=$SECONDS
    # systemd refuses a sixth start within 10 s; the steps restart often.
    inside systemctl reset-failed "$unit" 2>/dev/null || true
    # Called in a condition, a step goes on past a command that fails (a
    # service that is not there): its checks then say what went wrong.
    "check_$step" || fail "step $step ended with status $?"
    echo "systemd-check: -- $step took $((SECONDS - start)) s" >&2
  done
}
