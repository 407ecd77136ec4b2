// The functions' check of the caller, with Auth answering as the cases need.
import assert from "node:assert/strict";
import { test } from "node:test";

import { functionsModule } from "./functions.mjs";

const { callerOf } = functionsModule("caller");

const second = 1_800_000_000;
const utc = (s) => new Date(s * 1000).toUTCString();
const authError = (code) => Object.assign(new Error(`Auth says ${code}`), { code });

// Auth that verifies every token as signed in at `authTime` and keeps `account`.
function authority({ authTime = second, account = {}, verifyFails, lookupFails } = {}) {
    return {
        verifyIdToken: async () => {
            if (verifyFails) throw verifyFails;
            return { uid: "u1", auth_time: authTime };
        },
        getUser: async () => {
            if (lookupFails) throw lookupFails;
            return {
                uid: "u1",
                emailVerified: true,
                disabled: false,
                metadata: { creationTime: utc(second - 100) },
                ...account,
            };
        },
    };
}

async function outcome(auth, header = "Bearer t") {
    try {
        return { user: await callerOf(auth, header) };
    } catch (e) {
        return { code: e.code, status: e.status, headers: e.headers, message: e.message };
    }
}

const signInAgain = { code: 401, status: "UNAUTHENTICATED", headers: {}, message: "The ID token is invalid or has expired. Sign in again." };
const tryAgain = {
    code: 503,
    status: "UNAVAILABLE",
    headers: { "Retry-After": "5" },
    message: "The sign-in service cannot be reached just now. Try again in a moment.",
};
const accepted = { user: { uid: "u1", emailVerified: true } };

const cases = [
    ["a valid token", {}, accepted],
    ["a token Auth calls expired", { verifyFails: authError("auth/id-token-expired") }, signInAgain],
    ["a token Auth calls malformed", { verifyFails: authError("auth/argument-error") }, signInAgain],
    ["a token of a deleted account", { lookupFails: authError("auth/user-not-found") }, signInAgain],
    ["a disabled account", { account: { disabled: true } }, signInAgain],
    ["Auth's keys out of reach", { verifyFails: authError("auth/internal-error") }, tryAgain],
    ["Auth out of reach for the lookup", { lookupFails: authError("app/network-error") }, tryAgain],
    ["a lookup that times out", { lookupFails: authError("app/network-timeout") }, tryAgain],
    ["a failure without a code", { lookupFails: new Error("socket hang up") }, tryAgain],
    ["a token from the second before a reset", { authTime: second - 1, account: { tokensValidAfterTime: utc(second) } }, signInAgain],
    ["a token from the reset's own second", { account: { tokensValidAfterTime: utc(second) } }, signInAgain],
    ["a token from the second after a reset", { authTime: second + 1, account: { tokensValidAfterTime: utc(second) } }, accepted],
    [
        "a token from the second the account was made in",
        { account: { tokensValidAfterTime: utc(second), metadata: { creationTime: utc(second) } } },
        accepted,
    ],
];
for (const [what, auth, expected] of cases) {
    test(`caller: ${what}`, async () => {
        assert.deepEqual(await outcome(authority(auth)), expected);
    });
}

test("caller: a request without a bearer token never reaches Auth", async () => {
    const auth = authority({ verifyFails: new Error("must not be called") });
    assert.equal((await outcome(auth, "")).code, 401);
    assert.equal((await outcome(auth, "Basic abc")).code, 401);
    assert.equal((await outcome(auth, "Bearer ")).code, 401);
});

// Firestore's failures as the function's catch sees them: busy ones become "try again" (503
// with Retry-After), anything else stays an internal error.
const { busyRefusal } = functionsModule("caller");
const firestoreError = (code) => Object.assign(new Error(`Firestore says ${code}`), { code });
const busyCases = [
    ["a transaction that lost to other writers too often", firestoreError(10), true],
    ["the service out of reach", firestoreError(14), true],
    ["a deadline passed", firestoreError(4), true],
    ["the database's quota", firestoreError(8), true],
    ["an aborted write named by its word", firestoreError("aborted"), true],
    ["a document too large", firestoreError(3), false],
    ["a failed precondition", firestoreError(9), false],
    ["an error without a code", new Error("boom"), false],
    ["not an error at all", "boom", false],
];
for (const [what, error, busy] of busyCases) {
    test(`busy: ${what}`, () => {
        const refusal = busyRefusal(error);
        if (!busy) {
            assert.equal(refusal, null);
            return;
        }
        assert.equal(refusal.code, 503);
        assert.equal(refusal.status, "UNAVAILABLE");
        assert.equal(refusal.headers["Retry-After"], "5");
    });
}
