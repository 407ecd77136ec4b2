// The built functions (cloud/firebase/functions/lib, made by setup.sh) and their packages, for
// tests that call their modules directly.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const functionsDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "cloud", "firebase", "functions");
const require = createRequire(join(functionsDir, "package.json"));

// A module of lib/ ("caller", "store", ...).
export function functionsModule(name) {
    return require(join(functionsDir, "lib", `${name}.js`));
}

// A package the functions depend on ("firebase-admin/app", ...).
export function functionsPackage(name) {
    return require(name);
}
