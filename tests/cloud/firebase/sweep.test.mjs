// Objects that no paste names: left on purpose in a bucket of the test's own, beside the real
// Firestore emulator, and removed by the user's next file paste or deletion.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { before, describe, test } from "node:test";

import { functionsModule, functionsPackage } from "./functions.mjs";

const store = functionsModule("store");
const plan = { pasteLimit: 5, storageBytes: 1000 };
const hour = 3_600_000;

// Objects by name, each with its creation time, and removals that fail on request.
class Bucket {
    objects = new Map();
    failingRemovals = new Set();
    listingFails = false;

    file(name) {
        return {
            name,
            save: async (bytes) => void this.objects.set(name, { created: Date.now(), bytes }),
            delete: async () => {
                if (this.failingRemovals.delete(name)) throw new Error("Storage did not answer");
                this.objects.delete(name);
            },
        };
    }

    async getFiles({ prefix }) {
        if (this.listingFails) throw new Error("Storage did not answer");
        const files = [...this.objects]
            .filter(([name]) => name.startsWith(prefix))
            .map(([name, o]) => ({ name, metadata: { timeCreated: new Date(o.created).toISOString() } }));
        return [files];
    }

    leave(name, ageMs) {
        this.objects.set(name, { created: Date.now() - ageMs, bytes: Buffer.from("left") });
    }

    age(name, ageMs) {
        this.objects.get(name).created = Date.now() - ageMs;
    }

    has(name) {
        return this.objects.has(name);
    }
}

let bucket;
before(() => {
    if (!process.env.FIRESTORE_EMULATOR_HOST) throw new Error("run under cloud/firebase/emulators.mjs");
    functionsPackage("firebase-admin/app").initializeApp({ projectId: process.env.QUILLORY_PROJECT_ID });
});

function newBucket() {
    bucket = new Bucket();
    store.objectStore.bucket = () => bucket;
}

async function filePaste(uid, name) {
    const o = await store.addFile(uid, plan, name, "text/plain", Buffer.from("file"), 5);
    assert.equal(o.refusal, "none");
    return { id: o.pasteId, path: `users/${uid}/pastes/${o.pasteId}/${name}` };
}

describe("objects that no paste names", () => {
    const triggers = [
        ["a file paste", (uid) => store.addFile(uid, plan, "next.txt", null, Buffer.from("x"), 5)],
        ["a deletion", async (uid) => store.removePaste(uid, (await store.addText(uid, plan, "QUJD", 5)).pasteId)],
        ["a deletion of an unknown paste", (uid) => store.removePaste(uid, "no-such-paste")],
        ["deleting all pastes", (uid) => store.removeAllPastes(uid)],
    ];
    for (const [what, trigger] of triggers) {
        test(`go at the user's next ${what} once older than any call could be`, async () => {
            newBucket();
            const uid = randomUUID();
            const kept = await filePaste(uid, "kept.txt");
            bucket.age(kept.path, hour);
            // A call that died after its upload, long ago; one that may still be under way; and
            // another user's leftover, which is not this user's call to clean.
            const dead = `users/${uid}/pastes/dead/a.bin`;
            const underWay = `users/${uid}/pastes/busy/b.bin`;
            const others = `users/${randomUUID()}/pastes/dead/c.bin`;
            bucket.leave(dead, store.kOrphanAgeMs + 1000);
            bucket.leave(underWay, 10_000);
            bucket.leave(others, hour);

            await trigger(uid);
            assert.ok(!bucket.has(dead), "the dead call's object is gone");
            assert.ok(bucket.has(underWay), "the object of a call that may be under way stays");
            assert.ok(bucket.has(others), "another user's objects are not touched");
            const stillNamed = (await store.usage(uid)).pastes > 0 && what !== "deleting all pastes";
            assert.equal(bucket.has(kept.path), stillNamed, "a paste's object stays with its paste");
        });
    }

    test("an object whose removal failed after its deletion goes at the next deletion", async () => {
        newBucket();
        const uid = randomUUID();
        const paste = await filePaste(uid, "a.txt");
        bucket.failingRemovals.add(paste.path);
        assert.equal(await store.removePaste(uid, paste.id), true);
        assert.ok(bucket.has(paste.path), "the failed removal left the object");
        await store.removePaste(uid, "no-such-paste");
        assert.ok(bucket.has(paste.path), "too young to tell from a call under way");
        bucket.age(paste.path, store.kOrphanAgeMs + 1000);
        await store.removePaste(uid, "no-such-paste");
        assert.ok(!bucket.has(paste.path));
    });

    test("a sweep that fails does not fail the call it follows", async () => {
        newBucket();
        const uid = randomUUID();
        bucket.leave(`users/${uid}/pastes/dead/a.bin`, hour);
        bucket.listingFails = true;
        const paste = await filePaste(uid, "a.txt");
        assert.equal(await store.removePaste(uid, paste.id), true);
        assert.ok(!bucket.has(paste.path));
    });
});
