#!/usr/bin/env node
// Runs the cloud side of this folder on the Firebase emulators, offline, and runs a command
// against it:
//
//   node cloud/firebase/emulators.mjs [--project demo-quillory] -- COMMAND [ARGS...]
//
// Firestore comes from the jar of the google-cloud-cli-firestore-emulator package, run on the
// installed Java with these rules; Auth and Functions (with the functions in functions/lib, built
// by setup.sh) from firebase-tools. Cloud Storage is not started: its emulator downloads its
// rules runtime at first start. COMMAND gets the addresses in its environment:
//
//   QUILLORY_BACKEND=emulators, QUILLORY_PROJECT_ID, QUILLORY_API_KEY,
//   QUILLORY_AUTH_ORIGIN, QUILLORY_FIRESTORE_ORIGIN, QUILLORY_STORAGE_ORIGIN (empty),
//   QUILLORY_FUNCTIONS_BASE (http://host:port/{project}/us-central1),
//   and the SDKs' FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST.
//
// The emulators stop when COMMAND ends, and also when this process dies without stopping them.
// The exit code is COMMAND's.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, createWriteStream } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const host = "127.0.0.1";
const region = "us-central1";

function freePort() {
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.once("error", reject);
        server.listen(0, host, () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function firestoreJar() {
    if (process.env.QUILLORY_FIRESTORE_EMULATOR_JAR) return process.env.QUILLORY_FIRESTORE_EMULATOR_JAR;
    try {
        const files = execFileSync("dpkg", ["-L", "google-cloud-cli-firestore-emulator"], { encoding: "utf8" });
        const jar = files.split("\n").find((f) => f.endsWith("/cloud-firestore-emulator.jar"));
        if (jar) return jar;
    } catch {
        // not installed through dpkg: fall through to the error below
    }
    throw new Error(
        "The Firestore emulator jar was not found: install google-cloud-cli-firestore-emulator " +
            "or set QUILLORY_FIRESTORE_EMULATOR_JAR",
    );
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `ready` holds; fails when the process that should answer has ended.
async function waitFor(what, child, ready) {
    for (;;) {
        if (child.exitCode !== null || child.signalCode !== null) {
            throw new Error(`${what} ended before it was ready (see its log)`);
        }
        try {
            if (await ready()) return;
        } catch {
            // not listening yet
        }
        await sleep(200);
    }
}

const functionsLib = join(here, "functions", "lib", "index.js");
const firebaseBin = join(here, "node_modules", ".bin", "firebase");

// Why the emulators cannot start here, or "" when they can.
export function missingSetup() {
    if (!existsSync(functionsLib) || !existsSync(firebaseBin)) {
        return `firebase-tools or the built functions are missing: run bash ${join(here, "setup.sh")}`;
    }
    return "";
}

// Exit code 77 (a skipped test to CTest) when the emulators are not set up and the caller does
// not insist on them (QUILLORY_REQUIRE_EMULATORS=1, as scripts/test.sh sets).
export function exitUnlessSetUp() {
    const missing = missingSetup();
    if (!missing) return;
    if (process.env.QUILLORY_REQUIRE_EMULATORS === "1") {
        console.error(`emulators: ${missing}`);
        process.exit(1);
    }
    console.log(`not run: ${missing}`);
    process.exit(77);
}

export async function startEmulators({ project = "demo-quillory", logDir } = {}) {
    const missing = missingSetup();
    if (missing) throw new Error(missing);
    const jar = firestoreJar();
    const [firestorePort, authPort, functionsPort, hubPort, loggingPort] = await Promise.all(
        Array.from({ length: 5 }, freePort),
    );
    if (logDir) mkdirSync(logDir, { recursive: true });
    // firebase-tools' configuration and settings; removed at every stop, whether or not the
    // logs go to a folder of the caller's.
    const work = mkdtempSync(join(tmpdir(), "quillory-emulators-"));
    const logs = logDir ?? work;

    const firestore = spawn(
        "java",
        [
            "-cp",
            jar,
            "com.google.cloud.datastore.emulator.firestore.CloudFirestore",
            `--host=${host}`,
            `--port=${firestorePort}`,
            `--project_id=${project}`,
            "--single_project_mode=true",
            `--rules=${join(here, "firestore.rules")}`,
        ],
        { stdio: ["ignore", "pipe", "pipe"] },
    );
    const firestoreLog = createWriteStream(join(logs, "firestore.log"));
    firestore.stdout.pipe(firestoreLog);
    firestore.stderr.pipe(firestoreLog);

    // firebase-tools takes the functions' folder relative to its configuration file.
    const config = {
        functions: [{ source: relative(work, join(here, "functions")), codebase: "quillory", runtime: "nodejs20" }],
        emulators: {
            singleProjectMode: true,
            ui: { enabled: false },
            hub: { host, port: hubPort },
            logging: { host, port: loggingPort },
            auth: { host, port: authPort },
            functions: { host, port: functionsPort },
        },
    };
    writeFileSync(join(work, "firebase.json"), JSON.stringify(config, null, 2));
    mkdirSync(join(work, "tmp"));
    const env = {
        ...process.env,
        // firebase-tools keeps its settings here rather than in the user's home.
        XDG_CONFIG_HOME: join(work, "config"),
        // The Functions emulator's sockets to its workers, which it leaves behind when stopped.
        TMPDIR: join(work, "tmp"),
        NO_UPDATE_NOTIFIER: "1",
        // One worker process per call under way, each loading the Admin SDK: on a small machine
        // a burst of them cannot all load within the default 30 s. Calls beyond these wait.
        FUNCTIONS_EMULATOR_PARALLEL: process.env.FUNCTIONS_EMULATOR_PARALLEL ?? "4",
        FUNCTIONS_DISCOVERY_TIMEOUT: process.env.FUNCTIONS_DISCOVERY_TIMEOUT ?? "120",
        // The functions' workers inherit this and so reach the jar's Firestore.
        FIRESTORE_EMULATOR_HOST: `${host}:${firestorePort}`,
    };
    const firebase = spawn(
        firebaseBin,
        ["emulators:start", "--only", "auth,functions", "--project", project, "--config", join(work, "firebase.json")],
        { cwd: work, env, stdio: ["ignore", "pipe", "pipe"], detached: true },
    );
    const firebaseLog = createWriteStream(join(logs, "firebase.log"));
    firebase.stdout.pipe(firebaseLog);
    firebase.stderr.pipe(firebaseLog);

    // Stops both when this process dies without calling stop().
    const watchdog = spawn(
        "sh",
        [
            "-c",
            `while kill -0 ${process.pid} 2>/dev/null; do sleep 1; done; ` +
                `kill -INT ${firebase.pid} ${firestore.pid} 2>/dev/null; sleep 10; ` +
                `kill -KILL -${firebase.pid} ${firestore.pid} 2>/dev/null; rm -rf "$1"`,
            "sh",
            work,
        ],
        { stdio: "ignore", detached: true },
    );
    watchdog.unref();

    const ended = (child) =>
        child.exitCode !== null || child.signalCode !== null
            ? Promise.resolve()
            : new Promise((r) => child.once("exit", r));
    const stop = async () => {
        for (const [child, signal] of [
            [firebase, "SIGINT"],
            [firestore, "SIGTERM"],
        ]) {
            if (child.exitCode === null && child.signalCode === null) child.kill(signal);
        }
        const stopped = await Promise.race([
            Promise.all([ended(firebase), ended(firestore)]).then(() => true),
            sleep(15000).then(() => false),
        ]);
        if (!stopped) {
            try {
                process.kill(-firebase.pid, "SIGKILL");
            } catch {
                // already gone
            }
            firestore.kill("SIGKILL");
        }
        // The functions' workers are in firebase-tools' process group; none may outlive it.
        try {
            process.kill(-firebase.pid, "SIGKILL");
        } catch {
            // already gone
        }
        watchdog.kill("SIGKILL");
        rmSync(work, { recursive: true, force: true });
    };

    try {
        const firestoreOrigin = `http://${host}:${firestorePort}`;
        const authOrigin = `http://${host}:${authPort}`;
        const functionsBase = `http://${host}:${functionsPort}/${project}/${region}`;
        await waitFor("The Firestore emulator", firestore, async () => (await fetch(firestoreOrigin)).ok);
        await waitFor("The Auth emulator", firebase, async () => (await fetch(authOrigin)).ok);
        // Loaded once the functions answer as functions (401 without a token), not 404. The
        // call also starts a worker, so the first real call is not a cold start.
        await waitFor(
            "The Functions emulator",
            firebase,
            async () => (await fetch(`${functionsBase}/pasteLimit`, { method: "POST" })).status === 401,
        );
        return {
            stop,
            env: {
                QUILLORY_BACKEND: "emulators",
                QUILLORY_PROJECT_ID: project,
                QUILLORY_API_KEY: "demo-api-key",
                QUILLORY_AUTH_ORIGIN: authOrigin,
                QUILLORY_FIRESTORE_ORIGIN: firestoreOrigin,
                QUILLORY_STORAGE_ORIGIN: "",
                QUILLORY_FUNCTIONS_BASE: functionsBase,
                FIREBASE_AUTH_EMULATOR_HOST: `${host}:${authPort}`,
                FIRESTORE_EMULATOR_HOST: `${host}:${firestorePort}`,
            },
        };
    } catch (e) {
        await stop();
        throw e;
    }
}

// Runs `command` with `env` added; resolves to its exit code.
export function runWith(env, command, args) {
    return new Promise((resolve) => {
        const child = spawn(command, args, { stdio: "inherit", env: { ...process.env, ...env } });
        const forward = (signal) => child.kill(signal);
        process.on("SIGINT", forward);
        process.on("SIGTERM", forward);
        child.on("exit", (code, signal) => resolve(code ?? (signal ? 128 : 1)));
    });
}

async function main() {
    const args = process.argv.slice(2);
    const dash = args.indexOf("--");
    const options = dash < 0 ? args : args.slice(0, dash);
    const command = dash < 0 ? [] : args.slice(dash + 1);
    let project = "demo-quillory";
    let logDir;
    for (let i = 0; i < options.length; ++i) {
        if (options[i] === "--project") project = options[++i];
        else if (options[i] === "--logs") logDir = options[++i];
        else throw new Error(`unknown option ${options[i]}`);
    }
    if (command.length === 0) {
        throw new Error("usage: emulators.mjs [--project ID] [--logs DIR] -- COMMAND [ARGS...]");
    }
    exitUnlessSetUp();
    const emulators = await startEmulators({ project, logDir });
    let code = 1;
    try {
        code = await runWith(emulators.env, command[0], command.slice(1));
    } finally {
        await emulators.stop();
    }
    process.exit(code);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    main().catch((e) => {
        console.error(`emulators: ${e.message}`);
        process.exit(1);
    });
}
