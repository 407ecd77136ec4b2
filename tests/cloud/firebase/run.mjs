#!/usr/bin/env node
// Runs the functions' own tests (this folder's *.test.mjs) under cloud/firebase/emulators.mjs,
// as a person would start it with --logs, and then checks that the launcher left nothing in the
// temporary folder it was given and kept its logs in the folder named.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { exitUnlessSetUp } from "../../../cloud/firebase/emulators.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const launcher = join(here, "..", "..", "..", "cloud", "firebase", "emulators.mjs");

exitUnlessSetUp();
const root = mkdtempSync(join(tmpdir(), "quillory-functions-tests-"));
const tmp = join(root, "tmp");
const logs = join(root, "logs");
mkdirSync(tmp);

const tests = readdirSync(here)
    .filter((f) => f.endsWith(".test.mjs"))
    .map((f) => join(here, f));
const child = spawn(
    process.execPath,
    [launcher, "--project", "demo-functions", "--logs", logs, "--", process.execPath, "--test", "--test-concurrency=1", "--test-reporter=tap", ...tests],
    { stdio: "inherit", env: { ...process.env, TMPDIR: tmp } },
);
let code = await new Promise((resolve) => child.on("exit", (c, signal) => resolve(c ?? (signal ? 128 : 1))));

const left = readdirSync(tmp);
if (left.length) {
    console.error(`emulators.mjs left ${left.join(", ")} behind in its temporary folder`);
    code ||= 1;
}
for (const log of ["firestore.log", "firebase.log"]) {
    if (!existsSync(join(logs, log))) {
        console.error(`emulators.mjs --logs wrote no ${log}`);
        code ||= 1;
    }
}
rmSync(root, { recursive: true, force: true });
process.exit(code);
