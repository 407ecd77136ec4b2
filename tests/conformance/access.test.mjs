// The access rules, black-box through the Firestore REST: owner-only reads, and of the writes
// only the settings document's autoPaste and autoDeleteWhenFull.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { createSettings, documentName, firestore, forgedToken, newUser, pasteText, unlessSame } from "./backend.mjs";

let owner;
let stranger;
let pasteId;
before(async () => {
    [owner, stranger] = await Promise.all([newUser(), newUser()]);
    assert.equal((await createSettings(owner, { autoDeleteWhenFull: false })).status, 200);
    pasteId = (await pasteText(owner)).json.pasteId;
});

const settingsBody = (fields) => ({ body: { fields } });
const bool = (b) => ({ booleanValue: b });
const int = (n) => ({ integerValue: String(n) });

describe("reads", () => {
    test("the owner reads its settings document and its pastes", async () => {
        const settings = await firestore("GET", `users/${owner.uid}`, { token: owner.token });
        assert.equal(settings.status, 200, settings.text);
        assert.equal(settings.json.name, documentName(`users/${owner.uid}`));
        assert.deepEqual(settings.json.fields, { storageUsed: int(4), autoPaste: bool(false), autoDeleteWhenFull: bool(false) });
        const paste = await firestore("GET", `users/${owner.uid}/pastes/${pasteId}`, { token: owner.token });
        assert.equal(paste.status, 200, paste.text);
    });

    test("a missing document of one's own is 404", async () => {
        const r = await firestore("GET", `users/${stranger.uid}`, { token: stranger.token });
        assert.equal(r.status, 404);
        assert.equal(r.json.error.status, "NOT_FOUND");
    });

    const denied = [
        ["another user's settings", () => firestore("GET", `users/${owner.uid}`, { token: stranger.token })],
        ["another user's paste", () => firestore("GET", `users/${owner.uid}/pastes/${pasteId}`, { token: stranger.token })],
        ["settings without a token", () => firestore("GET", `users/${owner.uid}`)],
        ["a paste without a token", () => firestore("GET", `users/${owner.uid}/pastes/${pasteId}`)],
        ["the functions' quota document", () => firestore("GET", `quotas/${owner.uid}`, { token: owner.token })],
        [
            "another user's pastes by query",
            () =>
                firestore("POST", `users/${owner.uid}:runQuery`, {
                    token: stranger.token,
                    body: { structuredQuery: { from: [{ collectionId: "pastes" }] } },
                }),
        ],
    ];
    for (const [what, attempt] of denied) {
        test(`refused: ${what}`, async () => {
            const r = await attempt();
            assert.equal(r.status, 403, r.text);
            assert.equal(r.json.error.status, "PERMISSION_DENIED");
        });
    }

    test("the owner's query lists its pastes newest first", async () => {
        const second = (await pasteText(owner, "U0VD")).json.pasteId;
        const r = await firestore("POST", `users/${owner.uid}:runQuery`, {
            token: owner.token,
            body: {
                structuredQuery: {
                    from: [{ collectionId: "pastes" }],
                    orderBy: [{ field: { fieldPath: "postDate" }, direction: "DESCENDING" }],
                    limit: 1,
                },
            },
        });
        assert.equal(r.status, 200, r.text);
        assert.equal(r.json.length, 1);
        assert.equal(r.json[0].document.name, documentName(`users/${owner.uid}/pastes/${second}`));
    });

    test("a token without a valid signature reads nothing", { skip: unlessSame("forgedToken") }, async () => {
        const r = await firestore("GET", `users/${owner.uid}`, { token: forgedToken(owner) });
        assert.equal(r.status, 401, r.text);
    });

    test("a token that is not a JWT is 401", { skip: unlessSame("malformedTokenFirestore") }, async () => {
        const r = await firestore("GET", `users/${owner.uid}`, { token: "not-a-token" });
        assert.equal(r.status, 401, r.text);
        assert.equal(r.json.error.status, "UNAUTHENTICATED");
    });
});

describe("writes", () => {
    test("the owner changes autoPaste and autoDeleteWhenFull", async () => {
        for (const field of ["autoPaste", "autoDeleteWhenFull"]) {
            const r = await firestore("PATCH", `users/${owner.uid}`, {
                token: owner.token,
                query: `?updateMask.fieldPaths=${field}`,
                ...settingsBody({ [field]: bool(true) }),
            });
            assert.equal(r.status, 200, r.text);
            assert.deepEqual(r.json.fields[field], bool(true));
        }
        // The whole document at once, storageUsed unchanged.
        const all = await firestore("PATCH", `users/${owner.uid}`, {
            token: owner.token,
            ...settingsBody({ storageUsed: int(8), autoPaste: bool(false), autoDeleteWhenFull: bool(false) }),
        });
        assert.equal(all.status, 200, all.text);
    });

    const refused = [
        ["creating settings with storageUsed above 0", (u) => ["PATCH", `users/${u.uid}`, settingsBody({ storageUsed: int(1), autoPaste: bool(false) })]],
        ["creating settings without storageUsed", (u) => ["PATCH", `users/${u.uid}`, settingsBody({ autoPaste: bool(false) })]],
        ["a field of its own choosing", (u) => ["PATCH", `users/${u.uid}`, settingsBody({ storageUsed: int(0), plan: int(1e9) })]],
        ["autoPaste that is no boolean", (u) => ["PATCH", `users/${u.uid}`, settingsBody({ storageUsed: int(0), autoPaste: int(1) })]],
        ["another user's settings", () => ["PATCH", `users/${owner.uid}`, settingsBody({ storageUsed: int(8), autoPaste: bool(true) })]],
        ["a paste document", (u) => ["PATCH", `users/${u.uid}/pastes/mine`, settingsBody({ textContent: { stringValue: "QUJD" } })]],
        ["a document outside users/", () => ["PATCH", "quotas/anyone", settingsBody({ pastes: int(0) })]],
        ["deleting its settings", (u) => ["DELETE", `users/${u.uid}`, {}]],
        ["deleting a paste", () => ["DELETE", `users/${owner.uid}/pastes/${pasteId}`, {}]],
    ];
    for (const [what, attempt] of refused) {
        test(`refused: ${what}`, async () => {
            const user = what === "deleting a paste" ? owner : stranger;
            const [method, path, options] = attempt(user);
            const r = await firestore(method, path, { token: user.token, ...options });
            assert.equal(r.status, 403, r.text);
            assert.equal(r.json.error.status, "PERMISSION_DENIED");
        });
    }

    test("changing storageUsed is refused, by mask or whole", async () => {
        for (const query of ["?updateMask.fieldPaths=storageUsed", ""]) {
            const r = await firestore("PATCH", `users/${owner.uid}`, {
                token: owner.token,
                query,
                ...settingsBody({ storageUsed: int(0), autoPaste: bool(false), autoDeleteWhenFull: bool(false) }),
            });
            assert.equal(r.status, 403, r.text);
        }
    });

    test("without a token nothing is written", async () => {
        const r = await firestore("PATCH", `users/${stranger.uid}`, settingsBody({ storageUsed: int(0) }));
        assert.equal(r.status, 403, r.text);
    });
});
