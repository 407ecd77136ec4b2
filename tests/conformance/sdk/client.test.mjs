// Firestore's and Firebase Auth's own JavaScript client (the `firebase` package, pinned in this
// folder's lock file; in Node its Firestore speaks gRPC) against the backend, pointed at it as at
// the emulators: Auth at the Identity Toolkit origin, Firestore at the gRPC port, through a relay
// that counts the streams the client opens. What a client of this account layout does: listen to
// its pastes, read and listen to single documents, write its settings document, be refused, sign
// out. A refusal must reach the application as an error, not as a client that reconnects again
// and again: every wait here fails once the client has opened a few streams while waiting, and
// the refusals count the streams opened over a short quiet window after the error.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { deleteApp, initializeApp } from "firebase/app";
import { connectAuthEmulator, getAuth, signInWithEmailAndPassword, signOut } from "firebase/auth";
import {
    Timestamp,
    collection,
    connectFirestoreEmulator,
    deleteDoc,
    disableNetwork,
    doc,
    enableNetwork,
    getDoc,
    initializeFirestore,
    limit,
    onSnapshot,
    orderBy,
    query,
    setDoc,
    setLogLevel,
    updateDoc,
    where,
} from "firebase/firestore";

import { call, clientConfig, createSettings, firestore, newUser, pasteText, pastesOf, settingsOf } from "../backend.mjs";
import { startStreamCounter } from "./stream_counter.mjs";

// The SDK logs each failed stream as a warning; the cases say what went wrong themselves.
setLogLevel("silent");

// Streams a client may open while one wait is under way before it counts as reconnecting: a
// wait may see the listen and the write stream opened, or one reopened after a gap.
const kReconnecting = 3;
// The window after a refusal, and the streams the client may open in it.
const kQuietMs = 2000;
const kQuietStreams = 1;

let relay;
before(async () => {
    assert.ok(clientConfig.grpcTarget, "no gRPC port for this backend (QUILLORY_LISTEN_TARGET or FIRESTORE_EMULATOR_HOST)");
    relay = await startStreamCounter(clientConfig.grpcTarget);
});
after(() => relay?.close());

let clients = 0;

// One SDK client (an app of its own, as one computer's program), signed in as `user` or not.
async function openClient(user) {
    const app = initializeApp({ apiKey: clientConfig.apiKey, projectId: clientConfig.projectId }, `client-${++clients}`);
    const auth = getAuth(app);
    connectAuthEmulator(auth, clientConfig.authOrigin, { disableWarnings: true });
    const db = initializeFirestore(app, {});
    connectFirestoreEmulator(db, relay.host, relay.port);
    if (user) await signInWithEmailAndPassword(auth, user.email, user.password);
    return { app, auth, db, close: () => deleteApp(app) };
}

async function withClient(user, body) {
    const client = await openClient(user);
    try {
        return await body(client);
    } finally {
        await client.close();
    }
}

// Settles with `promise`, or fails once the client has opened kReconnecting streams meanwhile.
function settles(what, promise) {
    const start = relay.opened;
    return new Promise((resolve, reject) => {
        const onStream = (opened) => {
            if (opened - start < kReconnecting) return;
            relay.events.off("stream", onStream);
            reject(new Error(`${what}: not settled, and the client opened ${opened - start} streams meanwhile (reconnecting)`));
        };
        relay.events.on("stream", onStream);
        promise.then(
            (v) => {
                relay.events.off("stream", onStream);
                resolve(v);
            },
            (e) => {
                relay.events.off("stream", onStream);
                reject(e);
            },
        );
    });
}

// Fails with `code` at once (no retries): the write or read is refused.
async function refused(what, code, promise) {
    let error;
    try {
        await settles(what, promise);
    } catch (e) {
        error = e;
    }
    assert.ok(error, `${what}: accepted`);
    if (!error.code) throw error;
    assert.equal(error.code, code, `${what}: ${error.message}`);
}

// A listener of a query or a document with every snapshot it was given (metadata changes too).
function listen(ref) {
    const l = { snapshots: [], error: null, waiters: new Set() };
    const wake = () => {
        for (const w of [...l.waiters]) w();
    };
    l.stop = onSnapshot(
        ref,
        { includeMetadataChanges: true },
        (s) => {
            l.snapshots.push(s);
            wake();
        },
        (e) => {
            l.error = e;
            wake();
        },
    );
    // Snapshots before `l.seen` were looked at by an earlier wait.
    l.seen = 0;
    const wait = (what, step) =>
        settles(
            what,
            new Promise((resolve, reject) => {
                const check = () => {
                    const outcome = step();
                    if (!outcome) return;
                    l.waiters.delete(check);
                    if (outcome.error) reject(outcome.error);
                    else resolve(outcome.value);
                };
                l.waiters.add(check);
                check();
            }),
        );
    // The next snapshot from the backend that `holds` (cached ones, as the client gives while
    // offline, are passed over); fails when the listener fails.
    l.next = (what, holds = () => true) =>
        wait(what, () => {
            if (l.error) return { error: new Error(`${what}: the listener failed: ${l.error.code}: ${l.error.message}`) };
            for (; l.seen < l.snapshots.length; ++l.seen) {
                const s = l.snapshots[l.seen];
                if (!s.metadata.fromCache && holds(s)) return { value: l.snapshots[l.seen++] };
            }
            return undefined;
        });
    // The listener's error; fails when a snapshot from the backend comes first (the refusal was
    // not surfaced).
    l.failure = (what) =>
        wait(what, () => {
            for (; l.seen < l.snapshots.length; ++l.seen) {
                const s = l.snapshots[l.seen];
                if (!s.metadata.fromCache) {
                    const size = s.size ?? (s.exists() ? 1 : 0);
                    return { error: new Error(`${what}: a snapshot of ${size} documents came instead of an error`) };
                }
            }
            return l.error ? { value: l.error } : undefined;
        });
    // Whichever comes first, a snapshot from the backend or an error: the listen was answered.
    l.settled = (what) =>
        wait(what, () => {
            for (; l.seen < l.snapshots.length; ++l.seen) {
                if (!l.snapshots[l.seen].metadata.fromCache) return { value: l.snapshots[l.seen++] };
            }
            return l.error ? { value: l.error } : undefined;
        });
    return l;
}

// The streams the client opens over the quiet window: a client that was answered properly
// opens none.
async function streamsOverQuietWindow() {
    const start = relay.opened;
    await new Promise((r) => setTimeout(r, kQuietMs));
    return relay.opened - start;
}

async function assertNoStorm(what) {
    const opened = await streamsOverQuietWindow();
    assert.ok(opened <= kQuietStreams, `${what}: the client opened ${opened} streams in ${kQuietMs} ms after it`);
}

// A Firestore REST value as the SDK gives it to the application.
function restValue(v) {
    if ("stringValue" in v) return v.stringValue;
    if ("integerValue" in v) return Number(v.integerValue);
    if ("doubleValue" in v) return Number(v.doubleValue);
    if ("booleanValue" in v) return v.booleanValue;
    if ("nullValue" in v) return null;
    if ("timestampValue" in v) return new Date(v.timestampValue).toISOString();
    if ("mapValue" in v) return restFields(v.mapValue.fields ?? {});
    if ("arrayValue" in v) return (v.arrayValue.values ?? []).map(restValue);
    throw new Error(`no comparison for ${JSON.stringify(v)}`);
}

function restFields(fields) {
    return Object.fromEntries(Object.entries(fields).map(([k, v]) => [k, restValue(v)]));
}

function sdkValue(v) {
    if (v instanceof Timestamp) return v.toDate().toISOString();
    if (Array.isArray(v)) return v.map(sdkValue);
    if (v !== null && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, sdkValue(x)]));
    return v;
}

const newestFirst = (db, uid, n = 10) => query(collection(db, `users/${uid}/pastes`), orderBy("postDate", "desc"), limit(n));
const ids = (snapshot) => snapshot.docs.map((d) => d.id);

// A verified account with its settings document and `pastes` text pastes (oldest first).
async function account(pastes = 0) {
    const user = await newUser();
    assert.equal((await createSettings(user, { autoDeleteWhenFull: false })).status, 200);
    const made = [];
    for (let i = 0; i < pastes; ++i) made.push(await paste(user, i));
    return { user, pastes: made };
}

async function paste(user, i = 0) {
    const r = await pasteText(user, ["QUFB", "QkJC", "Q0ND", "RERE", "RUVF"][i % 5]);
    assert.equal(r.status, 200, r.text);
    return r.json.pasteId;
}

async function deleteText(user, pasteId) {
    const r = await call("deleteText", { pasteId }, user.token);
    assert.equal(r.status, 200, r.text);
}

describe("listen to one's pastes", () => {
    test("the first snapshot is the account's pastes, newest first, as the REST gives them", async () => {
        const { user } = await account(3);
        const rest = await pastesOf(user);
        await withClient(user, async ({ db }) => {
            const l = listen(newestFirst(db, user.uid));
            const first = await l.next("first snapshot");
            assert.deepEqual(ids(first), rest.map((p) => p.id));
            for (const [i, d] of first.docs.entries()) assert.deepEqual(sdkValue(d.data()), restFields(rest[i].fields), d.id);
            assert.deepEqual(first.docChanges().map((c) => c.type), ["added", "added", "added"]);
            l.stop();
        });
    });

    test("a new paste arrives as an added change in front; a deleted one leaves as removed", async () => {
        const { user, pastes } = await account(2);
        await withClient(user, async ({ db }) => {
            const l = listen(newestFirst(db, user.uid));
            await l.next("first snapshot");
            const added = await paste(user, 2);
            const afterAdd = await l.next("the new paste", (s) => ids(s).includes(added));
            assert.deepEqual(ids(afterAdd), [added, pastes[1], pastes[0]]);
            assert.deepEqual(afterAdd.docChanges().map((c) => [c.type, c.doc.id, c.newIndex]), [["added", added, 0]]);

            await deleteText(user, pastes[1]);
            const afterDelete = await l.next("the deletion", (s) => !ids(s).includes(pastes[1]));
            assert.deepEqual(ids(afterDelete), [added, pastes[0]]);
            assert.deepEqual(afterDelete.docChanges().map((c) => [c.type, c.doc.id]), [["removed", pastes[1]]]);
            l.stop();
        });
    });

    test("a listen resumed after a gap leaves out what was deleted meanwhile and has what was added", async () => {
        const { user, pastes } = await account(3);
        await withClient(user, async ({ db }) => {
            const l = listen(newestFirst(db, user.uid));
            await l.next("first snapshot");
            await disableNetwork(db);
            await deleteText(user, pastes[1]);
            const added = await paste(user, 3);
            await enableNetwork(db);
            const resumed = await l.next("the resumed listen", (s) => ids(s).includes(added));
            assert.deepEqual(ids(resumed), [added, pastes[2], pastes[0]]);
            // And it stays so once the client has checked what it holds.
            const later = await paste(user, 4);
            assert.deepEqual(ids(await l.next("a paste after the resume", (s) => ids(s).includes(later))), [later, added, pastes[2], pastes[0]]);
            l.stop();
        });
    });
});

describe("refusals reach the application as errors, and the client does not reconnect over them", () => {
    let owner;
    let stranger;
    let ownerPaste;
    before(async () => {
        ({ user: owner, pastes: [ownerPaste] } = await account(1));
        stranger = await newUser();
    });

    const cases = [
        ["another account's pastes", () => stranger, (db) => newestFirst(db, owner.uid)],
        ["another account's settings document", () => stranger, (db) => doc(db, `users/${owner.uid}`)],
        ["another account's paste", () => stranger, (db) => doc(db, `users/${owner.uid}/pastes/${ownerPaste}`)],
        ["a caller that is not signed in", () => undefined, (db) => newestFirst(db, owner.uid)],
    ];
    for (const [what, caller, target] of cases) {
        test(`permission-denied: ${what}`, async () => {
            const user = caller();
            await withClient(user, async ({ db }) => {
                // A good listen beside it on the same stream, where the caller has one.
                const good = user ? listen(newestFirst(db, user.uid)) : undefined;
                if (good) await good.next("the caller's own pastes");
                const bad = listen(target(db));
                const error = await bad.failure(what);
                assert.equal(error.code, "permission-denied", error.message);
                await assertNoStorm(what);
                if (good) {
                    // The good listen carries on.
                    assert.equal(good.error, null);
                    const added = await paste(user);
                    await good.next("a paste after the refusal", (s) => ids(s).includes(added));
                    good.stop();
                }
            });
        });
    }

    // Queries of one's own pastes that the program does not make: a backend serves them or
    // refuses them per listen; either way the application hears of it and the client stays.
    const shapes = [
        ["oldest first", (db, uid) => query(collection(db, `users/${uid}/pastes`), orderBy("postDate", "asc"), limit(10))],
        ["with a filter", (db, uid) => query(collection(db, `users/${uid}/pastes`), where("textContent", "==", "QUFB"))],
        ["without a limit", (db, uid) => query(collection(db, `users/${uid}/pastes`), orderBy("postDate", "desc"))],
    ];
    for (const [what, shape] of shapes) {
        test(`a query ${what} is answered or refused, once`, async () => {
            const { user } = await account(2);
            await withClient(user, async ({ db }) => {
                const good = listen(newestFirst(db, user.uid));
                await good.next("the program's own query");
                const other = listen(shape(db, user.uid));
                const answer = await other.settled(what);
                if (answer instanceof Error) assert.match(answer.code, /^(invalid-argument|unimplemented|failed-precondition)$/, answer.message);
                else assert.equal(answer.size, what === "with a filter" ? 1 : 2);
                await assertNoStorm(what);
                assert.equal(good.error, null);
                other.stop();
                good.stop();
            });
        });
    }
});

describe("single documents", () => {
    test("getDoc reads one's settings document and a paste as the REST gives them, and a missing paste as missing", async () => {
        const { user, pastes } = await account(1);
        const settings = await settingsOf(user);
        const [restPaste] = await pastesOf(user);
        await withClient(user, async ({ db }) => {
            const s = await settles("getDoc of the settings", getDoc(doc(db, `users/${user.uid}`)));
            assert.equal(s.metadata.fromCache, false);
            assert.deepEqual(sdkValue(s.data()), restFields(settings.fields));
            const p = await settles("getDoc of the paste", getDoc(doc(db, `users/${user.uid}/pastes/${pastes[0]}`)));
            assert.equal(p.metadata.fromCache, false);
            assert.deepEqual(sdkValue(p.data()), restFields(restPaste.fields));
            const missing = await settles("getDoc of a missing paste", getDoc(doc(db, `users/${user.uid}/pastes/no-such-paste`)));
            assert.equal(missing.metadata.fromCache, false);
            assert.equal(missing.exists(), false);
        });
    });

    test("a listener of one paste sees it deleted", async () => {
        const { user, pastes } = await account(1);
        await withClient(user, async ({ db }) => {
            const l = listen(doc(db, `users/${user.uid}/pastes/${pastes[0]}`));
            assert.equal((await l.next("the paste")).exists(), true);
            await deleteText(user, pastes[0]);
            await l.next("the deletion", (s) => !s.exists());
            l.stop();
        });
    });
});

describe("writes", () => {
    test("the settings document: created with storageUsed 0, then its switches changed, seen by another computer at once", async () => {
        const user = await newUser();
        const path = `users/${user.uid}`;
        await withClient(user, async ({ db }) => {
            await withClient(user, async ({ db: other }) => {
                const l = listen(doc(other, path));
                assert.equal((await l.next("no settings yet")).exists(), false);

                await settles("setDoc", setDoc(doc(db, path), { storageUsed: 0, autoPaste: false, autoDeleteWhenFull: true }));
                const created = { storageUsed: 0, autoPaste: false, autoDeleteWhenFull: true };
                assert.deepEqual(restFields((await settingsOf(user)).fields), created);
                assert.deepEqual((await l.next("the new settings", (s) => s.exists())).data(), created);

                await settles("updateDoc", updateDoc(doc(db, path), { autoPaste: true }));
                const switched = { ...created, autoPaste: true };
                assert.deepEqual(restFields((await settingsOf(user)).fields), switched);
                assert.deepEqual((await l.next("Auto Paste on", (s) => s.data()?.autoPaste === true)).data(), switched);

                await settles("updateDoc", updateDoc(doc(db, path), { autoDeleteWhenFull: false }));
                assert.deepEqual((await l.next("Delete Old Paste When Full off", (s) => s.data()?.autoDeleteWhenFull === false)).data(), {
                    ...switched,
                    autoDeleteWhenFull: false,
                });
                l.stop();
            });
        });
    });

    describe("a write the rules do not allow is refused with permission-denied at once, and changes nothing", () => {
        let user;
        let pasteId;
        let stranger;
        let settingsBefore;
        let pastesBefore;
        before(async () => {
            ({ user, pastes: [pasteId] } = await account(1));
            stranger = await newUser();
            settingsBefore = await settingsOf(user);
            pastesBefore = await pastesOf(user);
        });

        const writes = [
            ["storageUsed changed", (db) => updateDoc(doc(db, `users/${user.uid}`), { storageUsed: 1 })],
            ["a field the settings do not have", (db) => updateDoc(doc(db, `users/${user.uid}`), { plan: "pro" })],
            ["a switch that is not a bool", (db) => updateDoc(doc(db, `users/${user.uid}`), { autoPaste: "yes" })],
            ["the settings document deleted", (db) => deleteDoc(doc(db, `users/${user.uid}`))],
            ["a paste written", (db) => setDoc(doc(db, `users/${user.uid}/pastes/p1`), { textContent: "QUFB", postDate: 1 })],
            ["a paste changed", (db) => updateDoc(doc(db, `users/${user.uid}/pastes/${pasteId}`), { textContent: "QkJC" })],
            ["a paste deleted", (db) => deleteDoc(doc(db, `users/${user.uid}/pastes/${pasteId}`))],
            ["another account's settings created", (db) => setDoc(doc(db, `users/${stranger.uid}`), { storageUsed: 0 })],
            ["a document outside users", (db) => setDoc(doc(db, `quotas/${user.uid}`), { used: 0 })],
        ];
        for (const [what, write] of writes) {
            test(what, async () => {
                // A client of its own: a write left pending in another would hold this one back.
                await withClient(user, ({ db }) => refused(what, "permission-denied", write(db)));
                assert.deepEqual((await settingsOf(user)).fields, settingsBefore.fields);
                assert.deepEqual(await pastesOf(user), pastesBefore);
                const strangers = await firestore("GET", `users/${stranger.uid}`, { token: stranger.token });
                assert.equal(strangers.status, 404, strangers.text);
            });
        }
    });

    test("settings created with storageUsed other than 0 are refused", async () => {
        const user = await newUser();
        await withClient(user, async ({ db }) => {
            await refused("storageUsed 5", "permission-denied", setDoc(doc(db, `users/${user.uid}`), { storageUsed: 5, autoPaste: false }));
        });
        assert.equal((await firestore("GET", `users/${user.uid}`, { token: user.token })).status, 404);
    });
});

describe("sign-out", () => {
    test("a listener of the account's pastes ends with an error, and the client does not reconnect over it", async () => {
        const { user } = await account(1);
        await withClient(user, async ({ auth, db }) => {
            const l = listen(newestFirst(db, user.uid));
            await l.next("first snapshot");
            await signOut(auth);
            const error = await l.failure("after sign-out");
            assert.equal(error.code, "permission-denied", error.message);
            await assertNoStorm("after sign-out");
        });
    });
});
