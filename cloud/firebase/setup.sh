#!/usr/bin/env bash
# Installs firebase-tools, the functions' packages and the Firebase JavaScript SDK of the
# conformance tests (tests/conformance/sdk) from their lock files and builds the functions. Idempotent: a tree already installed from the same lock file is left alone. npm's
# cache stays inside the clone (.npm-cache at its root), never in the user's home.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export npm_config_cache="$root/.npm-cache"
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false

install() {
    local dir=$1
    # npm writes node_modules/.package-lock.json at the end of a complete install.
    if [ -f "$dir/node_modules/.package-lock.json" ] &&
        [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
        return
    fi
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

install "$here"
install "$here/functions"
install "$root/tests/conformance/sdk"
if [ ! -f "$here/functions/lib/index.js" ] ||
    [ -n "$(find "$here/functions/src" -newer "$here/functions/lib/index.js" -print -quit)" ]; then
    echo "setup: building the functions"
    (cd "$here/functions" && npm run --silent build)
fi
