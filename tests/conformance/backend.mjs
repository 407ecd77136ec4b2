// The backend under test, reached only over HTTP at the addresses in the environment (set by
// run.mjs): QUILLORY_BACKEND ("server" or "emulators"), QUILLORY_PROJECT_ID, QUILLORY_API_KEY,
// QUILLORY_AUTH_ORIGIN, QUILLORY_FIRESTORE_ORIGIN, QUILLORY_STORAGE_ORIGIN (empty: no Cloud
// Storage to test), QUILLORY_FUNCTIONS_BASE, QUILLORY_BUCKET, and the gRPC port as HOST:PORT:
// QUILLORY_LISTEN_TARGET (quillory-server) or FIRESTORE_EMULATOR_HOST (the emulators).
import { randomUUID } from "node:crypto";

const env = (name, fallback) => {
    const v = process.env[name];
    if (v === undefined && fallback === undefined) throw new Error(`${name} is not set: start the suite with run.mjs`);
    return v ?? fallback;
};

export const backend = env("QUILLORY_BACKEND");
const project = env("QUILLORY_PROJECT_ID");
const apiKey = env("QUILLORY_API_KEY");
const authOrigin = env("QUILLORY_AUTH_ORIGIN");
const firestoreOrigin = env("QUILLORY_FIRESTORE_ORIGIN");
const storageOrigin = env("QUILLORY_STORAGE_ORIGIN", "");
const functionsBase = env("QUILLORY_FUNCTIONS_BASE");
const bucket = env("QUILLORY_BUCKET", `${project}.appspot.com`);

// What a Firebase client SDK is configured with: the project, the key, the Identity Toolkit
// origin (as an Auth emulator's) and the Firestore gRPC port (as a Firestore emulator's).
export const clientConfig = {
    projectId: project,
    apiKey,
    authOrigin,
    grpcTarget: process.env.QUILLORY_LISTEN_TARGET ?? process.env.FIRESTORE_EMULATOR_HOST ?? "",
};

// Where the backends differ on purpose. This is the one place that says so; docs/server.md
// explains each. A case named here is skipped on that backend with the reason, never passed.
const differences = {
    emulators: {
        storage:
            "not run on the emulators: the Cloud Storage emulator downloads its rules runtime at " +
            "first start and cannot start offline (run against quillory-server instead)",
        unparsableBody:
            "Cloud Functions parses a JSON body before the function runs and answers one that is " +
            "not a JSON object or list with its own 400 page, not the JSON error envelope",
        forgedToken:
            "the emulators accept unsigned ID tokens by design; signatures are checked only by " +
            "the real services (and by quillory-server)",
        malformedTokenFirestore:
            "the Firestore emulator answers a token that is not a JWT with 400 INVALID_ARGUMENT " +
            "where the service answers 401",
    },
    server: {},
};

// The reason this backend differs on `name`, or undefined.
export function differs(name) {
    return differences[backend]?.[name];
}

// For node:test: `{ skip: unlessSame("storage") }` runs the case only where it is expected to hold.
export function unlessSame(name) {
    return differs(name) ?? false;
}

async function request(url, { method = "POST", body, token, headers = {}, raw = false } = {}) {
    const h = { ...headers };
    if (token) h.authorization = `Bearer ${token}`;
    let payload;
    if (body !== undefined) {
        payload = typeof body === "string" ? body : JSON.stringify(body);
        h["content-type"] ??= "application/json";
    }
    const response = await fetch(url, { method, headers: h, body: payload });
    if (raw) return response;
    const text = await response.text();
    let json;
    try {
        json = JSON.parse(text);
    } catch {
        json = undefined;
    }
    return { status: response.status, json, text };
}

// Calls one of the seven functions.
export function call(name, body = {}, token, options = {}) {
    return request(`${functionsBase}/${name}`, { body, token, ...options });
}

export function auth(method, body) {
    return request(`${authOrigin}/identitytoolkit.googleapis.com/v1/accounts:${method}?key=${apiKey}`, { body });
}

export const kPassword = "conformance-password";

const documentsRoot = `projects/${project}/databases/(default)/documents`;

export function documentName(path) {
    return `${documentsRoot}/${path}`;
}

// A Firestore REST call on `path` under the documents root (":runQuery" suffixes included).
export function firestore(method, path, { body, token, query = "" } = {}) {
    return request(`${firestoreOrigin}/v1/${documentsRoot}/${path}${query}`, { method, body, token });
}

export const storageAvailable = storageOrigin !== "";

export function storageObject(objectPath, token, media = true) {
    const url = `${storageOrigin}/v0/b/${bucket}/o/${encodeURIComponent(objectPath)}${media ? "?alt=media" : ""}`;
    return request(url, { method: "GET", token, raw: true });
}

export function expectOk(what, r) {
    if (r.status !== 200) throw new Error(`${what}: ${r.status} ${r.text}`);
    return r.json;
}

export async function oobCode(email, requestType) {
    const r = await request(`${authOrigin}/emulator/v1/projects/${project}/oobCodes`, { method: "GET" });
    const codes = expectOk("oobCodes", r).oobCodes.filter((c) => c.email === email && c.requestType === requestType);
    if (codes.length === 0) throw new Error(`no ${requestType} code for ${email}`);
    return codes[codes.length - 1].oobCode;
}

// The claims of an ID token (not checked).
export function claimsOf(token) {
    return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}

export function signIn(email, password) {
    return auth("signInWithPassword", { email, password, returnSecureToken: true });
}

// A new account: signed up, verified (unless asked not to) and signed in again, so its token
// carries the verified flag on either backend.
export async function newUser({ verified = true } = {}) {
    const email = `u${randomUUID().slice(0, 12)}@example.com`;
    const password = kPassword;
    let session = expectOk("signUp", await auth("signUp", { email, password, returnSecureToken: true }));
    if (verified) {
        expectOk("sendOobCode", await auth("sendOobCode", { requestType: "VERIFY_EMAIL", idToken: session.idToken }));
        expectOk("verify", await auth("update", { oobCode: await oobCode(email, "VERIFY_EMAIL") }));
        session = expectOk("signIn", await auth("signInWithPassword", { email, password, returnSecureToken: true }));
    }
    return { uid: session.localId, email, password, token: session.idToken };
}

// Settings document as the program creates it.
export function createSettings(user, { autoDeleteWhenFull, autoPaste = false, storageUsed = 0 }) {
    return firestore("PATCH", `users/${user.uid}`, {
        token: user.token,
        body: {
            fields: {
                storageUsed: { integerValue: String(storageUsed) },
                autoPaste: { booleanValue: autoPaste },
                autoDeleteWhenFull: { booleanValue: autoDeleteWhenFull },
            },
        },
    });
}

// The plan the backend was started with, as the functions report it.
export async function planOf(user) {
    const r = expectOk("storageLeft", await call("storageLeft", {}, user.token));
    // The largest file follows from each backend's own limit on request bodies; a whole number
    // of bytes below it either way.
    const { largestFile } = expectOk("pasteLimit", await call("pasteLimit", {}, user.token));
    if (!Number.isInteger(largestFile) || largestFile <= 0 || largestFile >= 48 * 1024 * 1024)
        throw new Error(`pasteLimit reports no plausible largestFile: ${largestFile}`);
    return { pasteLimit: r.pasteLimit, storageBytes: r.planStorage, largestFile };
}

// Base64 text of exactly `length` letters (a multiple of 4), as the program's encrypted pastes.
export function base64Text(length, letter = "Q") {
    return letter.repeat(length);
}

export async function pasteText(user, text = "QUJD", expireDate = 1_900_000_000_000.5) {
    return call("pasteText", { textContent: text, expireDate }, user.token);
}

export function numberOf(value) {
    if (value === undefined) return undefined;
    if ("integerValue" in value) return Number(value.integerValue);
    if ("doubleValue" in value) return Number(value.doubleValue);
    return undefined;
}

// The user's pastes through the Firestore REST, newest first.
export async function pastesOf(user) {
    const r = await firestore("POST", `users/${user.uid}:runQuery`, {
        token: user.token,
        body: {
            structuredQuery: {
                from: [{ collectionId: "pastes" }],
                orderBy: [{ field: { fieldPath: "postDate" }, direction: "DESCENDING" }],
            },
        },
    });
    return expectOk("runQuery", r)
        .filter((item) => item.document)
        .map((item) => ({ id: item.document.name.split("/").pop(), ...item.document }));
}

export async function settingsOf(user) {
    return expectOk("settings", await firestore("GET", `users/${user.uid}`, { token: user.token }));
}

// An ID token with the user's claims and no valid signature.
export function forgedToken(user) {
    const part = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
    const now = Math.floor(Date.now() / 1000);
    const claims = {
        iss: `https://securetoken.google.com/${project}`,
        aud: project,
        sub: user.uid,
        user_id: user.uid,
        email: user.email,
        email_verified: true,
        auth_time: now,
        iat: now,
        exp: now + 3600,
        firebase: { sign_in_provider: "password", identities: {} },
    };
    return `${part({ alg: "HS256", typ: "JWT" })}.${part(claims)}.${Buffer.from("not the signature").toString("base64url")}`;
}
