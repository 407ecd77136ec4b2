#!/usr/bin/env node
// Runs the conformance suite against one backend, started here on loopback with the small plan
// the suite expects (5 pastes, 1000 bytes):
//
//   node tests/conformance/run.mjs server PATH/TO/quillory-server
//   node tests/conformance/run.mjs emulators
//   node tests/conformance/run.mjs emulators --exec PATH/TO/PROGRAM
//   node tests/conformance/run.mjs server PATH/TO/quillory-server --sdk
//
// With --exec, PROGRAM runs in place of the node cases, with the same addresses in its
// environment (the plug-in's own cases, written in C++). With --sdk, the cases of sdk/ run in
// place of these: the Firebase JavaScript SDK against the backend, from sdk/node_modules
// (installed by cloud/firebase/setup.sh; without it the run exits 77, "skipped", unless
// QUILLORY_REQUIRE_EMULATORS=1).
//
// Against a backend that is already running, set the QUILLORY_* addresses that backend.mjs
// reads and run `node --test tests/conformance/` directly.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { exitUnlessSetUp, runWith, startEmulators } from "../../cloud/firebase/emulators.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const project = "demo-conformance";
const apiKey = "conformance-api-key";

// quillory-server on a free port with its own data folder; it ends when our stdin pipe closes.
async function startServer(binary) {
    const data = mkdtempSync(join(tmpdir(), "quillory-conformance-"));
    writeFileSync(
        join(data, "quillory.ini"),
        [
            "[project]",
            `id = ${project}`,
            `api_key = ${apiKey}`,
            `bucket = ${project}.appspot.com`,
            "[plan]",
            "paste_limit = 5",
            "storage_bytes = 1000",
            "[auth]",
            "argon2_opslimit = min",
            "argon2_memlimit_bytes = min",
            // every case signs up accounts of its own from this one address
            "max_signups_per_address = 1000000",
            "[dev]",
            "enabled = true",
            "",
        ].join("\n"),
    );
    const server = spawn(
        binary,
        [
            "--data",
            join(data, "data"),
            "--listen",
            "127.0.0.1:0",
            "--listen-stream",
            "127.0.0.1:0",
            "--config",
            join(data, "quillory.ini"),
            "--stop-on-stdin-eof",
        ],
        { stdio: ["pipe", "pipe", "ignore"] },
    );
    // "quillory-server listening on HOST:PORT", then "quillory-server listen stream on HOST:PORT".
    const [origin, listenTarget] = await new Promise((resolve, reject) => {
        const lines = createInterface({ input: server.stdout });
        let http = null;
        lines.on("line", (line) => {
            const m = /listening on (\S+)/.exec(line);
            if (m) http = `http://${m[1]}`;
            const l = /listen stream on (\S+)/.exec(line);
            if (l && http) resolve([http, l[1]]);
        });
        server.once("exit", (code) => reject(new Error(`quillory-server ended (${code}) before it listened`)));
    });
    return {
        env: {
            QUILLORY_BACKEND: "server",
            QUILLORY_PROJECT_ID: project,
            QUILLORY_API_KEY: apiKey,
            QUILLORY_AUTH_ORIGIN: origin,
            QUILLORY_FIRESTORE_ORIGIN: origin,
            QUILLORY_STORAGE_ORIGIN: origin,
            QUILLORY_FUNCTIONS_BASE: `${origin}/${project}/us-central1`,
            // The Listen stream (gRPC), HOST:PORT.
            QUILLORY_LISTEN_TARGET: listenTarget,
        },
        stop: async () => {
            server.stdin.end();
            if (server.exitCode === null) await new Promise((r) => server.once("exit", r));
            rmSync(data, { recursive: true, force: true });
        },
    };
}

async function main() {
    const args = process.argv.slice(2);
    const exec = args.indexOf("--exec");
    const program = exec < 0 ? undefined : args.splice(exec, 2)[1];
    const sdk = args.indexOf("--sdk");
    if (sdk >= 0) args.splice(sdk, 1);
    const cases = sdk >= 0 ? join(here, "sdk") : here;
    if (sdk >= 0 && !existsSync(join(cases, "node_modules", ".package-lock.json"))) {
        const missing = `the Firebase SDK is not installed in ${cases}: run bash cloud/firebase/setup.sh`;
        if (process.env.QUILLORY_REQUIRE_EMULATORS === "1") throw new Error(missing);
        console.log(`not run: ${missing}`);
        process.exit(77);
    }
    const [which, binary] = args;
    let backend;
    if (which === "server" && binary) backend = await startServer(binary);
    else if (which === "emulators") {
        exitUnlessSetUp();
        backend = await startEmulators({ project });
    }
    else throw new Error("usage: run.mjs server PATH/TO/quillory-server | run.mjs emulators [--sdk | --exec PROGRAM]");
    let code = 1;
    try {
        const files = readdirSync(cases)
            .filter((f) => f.endsWith(".test.mjs"))
            .map((f) => join(cases, f));
        // One file at a time: the backends are shared, and the emulators are slow to many callers.
        code = program
            ? await runWith(backend.env, program, [])
            : await runWith(backend.env, process.execPath, ["--test", "--test-concurrency=1", "--test-reporter=tap", ...files]);
    } finally {
        await backend.stop();
    }
    process.exit(code);
}

main().catch((e) => {
    console.error(`conformance: ${e.message}`);
    process.exit(1);
});
