#!/usr/bin/env bash
# The owner's sign-in during a flood of sign-ins with wrong passwords from another client
# address, at the deployment's password hashing cost. Run on demand:
#
#   bench/server/run_signin_flood_bench.sh [BIN_DIR] [FLOOD_CONNECTIONS] [OWNER_SIGNINS]
#
# BIN_DIR defaults to build/bin, FLOOD_CONNECTIONS to 64, OWNER_SIGNINS to 10. Needs curl and
# python3. The flood comes from 127.0.0.2 (Linux routes the whole loopback range to lo), each of
# its connections sending its next sign-in as soon as the last is answered; the owner signs in
# from 127.0.0.1 one after the other, first with no flood, then during it. The failed-sign-in
# limit per address is raised so that the flood keeps costing hashes instead of being locked
# out after 50; everything else is the server's default. Prints a Markdown table of the owner's
# sign-in times and what the flood got.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/bin}
flood=${2:-64}
signins=${3:-10}
. "$here/bench_server.sh"
bench_setup signin-flood-bench curl python3
bench_real_hashing=1 start_bench_server "[auth]
max_failed_signins_per_address = 1000000"
auth signUp '{"email":"owner@example.com","password":"owner-password"}' >/dev/null

# Both sides in Python with http.client: the flood in a process of its own, so that its threads
# do not slow the owner's client down.
cat >"$work/signin.py" <<'PY'
import http.client, json, statistics, sys, threading, time
port, key, role = int(sys.argv[1]), sys.argv[2], sys.argv[3]
path = "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=" + key

def sign_in(conn, email, password):
    conn.request("POST", path, json.dumps({"email": email, "password": password}),
                 {"Content-Type": "application/json"})
    r = conn.getresponse()
    body = json.loads(r.read() or b"{}")
    return r.status, body.get("error", {}).get("message", "").split(" ")[0]

if role == "flood":  # until its standard input ends; then prints what the flood got
    answers, lock = {}, threading.Lock()
    stop = threading.Event()
    def flooder(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600,
                                          source_address=("127.0.0.2", 0))
        n = 0
        while not stop.is_set():
            n += 1
            _, kind = sign_in(conn, "flood%d-%d@example.com" % (i, n), "wrong-password")
            with lock:
                answers[kind] = answers.get(kind, 0) + 1
    threads = [threading.Thread(target=flooder, args=(i,)) for i in range(int(sys.argv[4]))]
    for t in threads:
        t.start()
    print("started", flush=True)
    sys.stdin.read()
    stop.set()
    for t in threads:
        t.join()
    print("Flood answers: " + ", ".join("%s %d" % (k or "OK", v) for k, v in sorted(answers.items())))
else:  # the owner: N sign-ins one after the other, one table row
    times = []
    for _ in range(int(sys.argv[4])):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        start = time.perf_counter()
        status, _ = sign_in(conn, "owner@example.com", "owner-password")
        times.append((time.perf_counter() - start) * 1000)
        conn.close()
        assert status == 200, status
    times.sort()
    print("| %s | %d | %.0f | %.0f | %.0f |" % (role, len(times), statistics.median(times),
          times[-1], statistics.mean(times)), flush=True)
PY

echo "Owner's sign-in during a sign-in flood: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| owner's sign-ins | count | median ms | max ms | mean ms |"
echo "|---|---|---|---|---|"
python3 "$work/signin.py" "$port" "$key" "no flood" "$signins"
mkfifo "$work/flood-stdin"
python3 "$work/signin.py" "$port" "$key" flood "$flood" <"$work/flood-stdin" >"$work/flood.out" &
bench_pids+=("$!")
exec 4>"$work/flood-stdin"
for _ in $(seq 100); do
  grep -q started "$work/flood.out" 2>/dev/null && break
  sleep 0.1
done
sleep 2 # the flood's queue fills
python3 "$work/signin.py" "$port" "$key" "during a $flood-connection flood from another address" "$signins"
exec 4>&-
wait "${bench_pids[-1]}"
bench_pids=()
echo
grep "Flood answers" "$work/flood.out"
