# Sourced by the server benchmarks. Expects $bin (the folder of quillory-server); bench_setup
# makes $work and the EXIT trap that stops what the benchmark started.

# bench_setup NAME TOOL...: stops with a message when a tool is missing, then makes $work, removed
# at exit after the server ($server_pid) and any process in $bench_pids have been stopped.
bench_setup() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is needed" >&2; exit 1; }
  done
  work=$(mktemp -d "/tmp/quillory-$name-XXXXXX")
  server_pid=
  bench_pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
auth() {
  curl -sf "$origin/identitytoolkit.googleapis.com/v1/accounts:$1?key=$key" \
    -H 'Content-Type: application/json' -d "$2"
}

# start_bench_server [EXTRA_INI]: starts the server on an ephemeral loopback port with fast
# password hashing (the deployment's cost when bench_real_hashing=1) and the development switch
# (to verify the benchmark's account), plus any INI sections given. Sets server_pid, port, origin
# and key.
start_bench_server() {
  {
    [ -n "${1:-}" ] && printf '%s\n' "$1"
    [ "${bench_real_hashing:-0}" = 1 ] ||
      printf '%s\n' '[auth]' 'argon2_opslimit = min' 'argon2_memlimit_bytes = min'
    printf '%s\n' '[dev]' 'enabled = true'
  } >"$work/server.ini"
  mkfifo "$work/stdin"
  "$bin/quillory-server" --data "$work/data" --listen 127.0.0.1:0 --listen-stream off --config "$work/server.ini" \
    --stop-on-stdin-eof <"$work/stdin" >"$work/stdout" 2>"$work/server.log" &
  server_pid=$!
  exec 3>"$work/stdin" # held open: the server stops when the benchmark's end closes it
  for _ in $(seq 100); do
    grep -q listening "$work/stdout" 2>/dev/null && break
    sleep 0.1
  done

  port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/stdout")
  [ -n "$port" ] || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
  origin=http://127.0.0.1:$port
  key=quillory-local-api-key
}

# create_verified_bench_user: signs up bench@example.com, verifies it through the development
# code list and signs in again (a token minted before the verification still says "not
# verified"). Sets token and uid.
create_verified_bench_user() {
  auth signUp '{"email":"bench@example.com","password":"bench-password","returnSecureToken":true}' >"$work/signup.json"
  token=$(json '["idToken"]' <"$work/signup.json")
  uid=$(json '["localId"]' <"$work/signup.json")
  auth sendOobCode "{\"requestType\":\"VERIFY_EMAIL\",\"idToken\":\"$token\"}" >/dev/null
  local code
  code=$(curl -sf "$origin/emulator/v1/projects/demo-quillory/oobCodes" | json '["oobCodes"][0]["oobCode"]')
  auth update "{\"oobCode\":\"$code\"}" >/dev/null
  token=$(auth signInWithPassword '{"email":"bench@example.com","password":"bench-password","returnSecureToken":true}' | json '["idToken"]')
}

# wrk_script FILE BODY: a wrk script that POSTs the JSON BODY with the benchmark user's $token.
wrk_script() {
  cat >"$1" <<EOF
wrk.method = "POST"
wrk.headers["authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
wrk.body = '$2'
EOF
}

# wrk_row FILE LABEL CONNECTIONS: one Markdown row from wrk --latency output,
# "| label | connections | requests/s | p50 | p90 | p99 | non-2xx |".
wrk_row() {
  python3 - "$1" "$2" "$3" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
def pct(p):
    m = re.search(r"^\s+%s%%\s+(\S+)" % p, text, re.M)
    return m.group(1) if m else "?"
rps = re.search(r"Requests/sec:\s+(\S+)", text).group(1)
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
sock = re.search(r"Socket errors: (.*)", text)
bad = (errors.group(1) if errors else "0") + ((" (socket: " + sock.group(1) + ")") if sock else "")
print(f"| {sys.argv[2]} | {sys.argv[3]} | {float(rps):.0f} | {pct(50)} | {pct(90)} | {pct(99)} | {bad} |", flush=True)
EOF
}
