// The users' pastes in Firestore and their files in Cloud Storage, and the plan that bounds them.
//
// Layout (the program reads the first two; the rules keep everything owner-only):
//   users/{uid}                 settings: autoPaste, autoDeleteWhenFull (the client's), storageUsed (ours)
//   users/{uid}/pastes/{id}     textContent, type, expireDate, postDate, storageUsed
//   quotas/{uid}                pastes, bytes: written by every change of a user's pastes, so that
//                               concurrent calls of one user conflict and Firestore retries them
//                               one after the other; no client reads or writes it
//   (bucket) users/{uid}/pastes/{id}/{fileName}   a file paste's object
//
// An object is written before its document and removed after it, so a call that dies between
// the two (a crash, the time limit) or a removal that fails leaves an object that no document
// names. sweepOrphans removes such objects at the user's next file paste or deletion.
//
// Quotas count the paste documents inside the transaction; they never trust storageUsed, which
// is only kept up to date for the program to show.
import { getFirestore, FieldPath, type Transaction, type DocumentReference } from "firebase-admin/firestore";
import { getStorage } from "firebase-admin/storage";
import { logger } from "firebase-functions";
import type { SendingDevice } from "./checks";

export interface Plan {
    pasteLimit: number;
    storageBytes: number;
}

export interface Usage {
    pastes: number;
    bytes: number;
}

export type RefusalKind = "none" | "pasteLimit" | "storage" | "largerThanPlan";

export interface AddOutcome {
    refusal: RefusalKind;
    pasteId: string;
    size: number;
    before: Usage; // the usage that led to a refusal
}

interface PasteRow {
    ref: DocumentReference;
    type: string;
    textContent: string;
    postDate: number;
    storageUsed: number;
}

const db = () => getFirestore();

// Where the objects are; tests put a bucket of their own here.
export const objectStore = { bucket: () => getStorage().bucket() };

// How long a call may run (set on every function), and so how long an object may lie without
// its document while the call that wrote it is still under way.
export const kCallTimeoutSeconds = 60;
// An object older than this that no paste names is left over from a call that ended; the
// minute on top covers the difference between the clocks of Storage and of the function.
export const kOrphanAgeMs = (kCallTimeoutSeconds + 60) * 1000;

function pastesOf(uid: string) {
    return db().collection("users").doc(uid).collection("pastes");
}

// Firestore takes neither "/" nor these names as a document id; no paste can have one.
export function canBeDocumentId(id: string): boolean {
    return !id.includes("/") && id !== "." && id !== ".." && !/^__.*__$/.test(id);
}

function row(doc: FirebaseFirestore.QueryDocumentSnapshot): PasteRow {
    const num = (v: unknown) => (typeof v === "number" ? v : 0);
    return {
        ref: doc.ref,
        type: String(doc.get("type") ?? ""),
        textContent: String(doc.get("textContent") ?? ""),
        postDate: num(doc.get("postDate")),
        storageUsed: num(doc.get("storageUsed")),
    };
}

// Every paste of the user, oldest first (ties by id, as the server breaks them), read inside the
// transaction together with the quota and settings documents.
async function readUser(tx: Transaction, uid: string) {
    const quotaRef = db().collection("quotas").doc(uid);
    const userRef = db().collection("users").doc(uid);
    const [, user, pastes] = await Promise.all([
        tx.get(quotaRef),
        tx.get(userRef),
        tx.get(pastesOf(uid).orderBy("postDate", "asc").orderBy(FieldPath.documentId(), "asc")),
    ]);
    return { quotaRef, userRef, user, pastes: pastes.docs.map(row) };
}

// Records the usage that remains after the transaction's changes: in the quota document always
// (which is what makes concurrent changes of one user conflict), in the settings document when
// the client has created it.
function writeUsage(
    tx: Transaction,
    state: Awaited<ReturnType<typeof readUser>>,
    usage: Usage,
) {
    tx.set(state.quotaRef, { pastes: usage.pastes, bytes: usage.bytes });
    if (state.user.exists && state.user.get("storageUsed") !== usage.bytes) {
        tx.update(state.userRef, { storageUsed: usage.bytes });
    }
}

function sum(rows: PasteRow[]): Usage {
    return { pastes: rows.length, bytes: rows.reduce((n, r) => n + r.storageUsed, 0) };
}

// Objects of pastes whose documents are already gone: a failure here leaves an object that no
// document names, which nobody can reach; it is logged rather than turned into a failed call.
async function removeObjects(paths: string[]) {
    const bucket = objectStore.bucket();
    await Promise.all(
        paths.map((path) =>
            bucket
                .file(path)
                .delete({ ignoreNotFound: true })
                .catch((e: unknown) => logger.error(`object ${path} left behind: ${String(e)}`)),
        ),
    );
}

function objectsOf(rows: PasteRow[]): string[] {
    return rows.filter((r) => r.type === "file").map((r) => r.textContent);
}

// Adds a paste of `size` bytes when the plan allows it, removing the oldest pastes first when the
// user's autoDeleteWhenFull is true. `id` is the paste's id when the caller chose it already.
async function add(
    uid: string,
    plan: Plan,
    size: number,
    fields: (postDate: number) => Record<string, unknown>,
    id?: string,
): Promise<AddOutcome> {
    const out: AddOutcome = { refusal: "none", pasteId: "", size, before: { pastes: 0, bytes: 0 } };
    if (size > plan.storageBytes) return { ...out, refusal: "largerThanPlan" };
    let evicted: PasteRow[] = [];
    const outcome = await db().runTransaction(
        async (tx) => {
            evicted = [];
            const state = await readUser(tx, uid);
            const o: AddOutcome = { ...out, before: sum(state.pastes) };
            const lastPost = state.pastes.reduce((m, r) => Math.max(m, r.postDate), 0);
            const usage = { ...o.before };
            const fits = () =>
                usage.pastes + 1 <= plan.pasteLimit && usage.bytes + size <= plan.storageBytes;
            if (!fits()) {
                if (state.user.get("autoDeleteWhenFull") === true) {
                    for (const victim of state.pastes) {
                        if (fits()) break;
                        evicted.push(victim);
                        usage.pastes -= 1;
                        usage.bytes -= victim.storageUsed;
                    }
                }
                if (!fits()) {
                    evicted = [];
                    o.refusal = o.before.pastes + 1 > plan.pasteLimit ? "pasteLimit" : "storage";
                    return o; // nothing written
                }
            }
            const ref = id ? pastesOf(uid).doc(id) : pastesOf(uid).doc();
            o.pasteId = ref.id;
            // Strictly increasing per user, so "newest first" never ties.
            const postDate = Math.max(Date.now(), lastPost + 1);
            tx.create(ref, fields(postDate));
            for (const victim of evicted) tx.delete(victim.ref);
            writeUsage(tx, state, { pastes: usage.pastes + 1, bytes: usage.bytes + size });
            return o;
        },
        // Calls of one user wait for one another on the quota document; a burst of them needs
        // more turns than the default five.
        { maxAttempts: 30 },
    );
    await removeObjects(objectsOf(evicted));
    return outcome;
}

export function addText(
    uid: string,
    plan: Plan,
    text: string,
    expireDate: number,
    device: SendingDevice = {},
) {
    const size = Buffer.byteLength(text, "utf8");
    return add(uid, plan, size, (postDate) => ({
        textContent: text,
        type: "text",
        expireDate,
        postDate,
        storageUsed: size,
        ...device,
    }));
}

// The object is written before the document: a failure at any point leaves no document without
// its object, and an object whose document was never written is removed again here.
export async function addFile(
    uid: string,
    plan: Plan,
    fileName: string,
    contentType: string | null,
    bytes: Buffer,
    expireDate: number,
    encryptedName: string | null = null,
    device: SendingDevice = {},
): Promise<AddOutcome> {
    const size = bytes.length;
    if (size > plan.storageBytes) {
        return { refusal: "largerThanPlan", pasteId: "", size, before: { pastes: 0, bytes: 0 } };
    }
    const id = pastesOf(uid).doc().id;
    const objectPath = `users/${uid}/pastes/${id}/${fileName}`;
    const file = objectStore.bucket().file(objectPath);
    await file.save(bytes, {
        resumable: false,
        contentType: contentType ?? "application/octet-stream",
    });
    let outcome: AddOutcome;
    try {
        outcome = await add(
            uid,
            plan,
            size,
            (postDate) => ({
                textContent: objectPath,
                type: "file",
                expireDate,
                postDate,
                storageUsed: size,
                ...(encryptedName === null ? {} : { encryptedName }),
                ...device,
            }),
            id,
        );
    } catch (e) {
        await removeObjects([objectPath]);
        throw e;
    }
    if (outcome.refusal !== "none") await removeObjects([objectPath]);
    await sweepQuietly(uid);
    return outcome;
}

// false when the user has no paste with this id.
export async function removePaste(uid: string, pasteId: string): Promise<boolean> {
    if (!canBeDocumentId(pasteId)) return false;
    let removed: PasteRow | undefined;
    await db().runTransaction(
        async (tx) => {
            removed = undefined;
            const state = await readUser(tx, uid);
            removed = state.pastes.find((r) => r.ref.id === pasteId);
            if (!removed) return;
            tx.delete(removed.ref);
            writeUsage(tx, state, sum(state.pastes.filter((r) => r !== removed)));
        },
        { maxAttempts: 30 },
    );
    // After the commit: a failure before this line leaves an object without a document, never a
    // document without its object.
    if (removed) await removeObjects(objectsOf([removed]));
    await sweepQuietly(uid);
    return removed !== undefined;
}

export async function removeAllPastes(uid: string): Promise<number> {
    let removed: PasteRow[] = [];
    await db().runTransaction(
        async (tx) => {
            const state = await readUser(tx, uid);
            removed = state.pastes;
            for (const r of removed) tx.delete(r.ref);
            writeUsage(tx, state, { pastes: 0, bytes: 0 });
        },
        { maxAttempts: 30 },
    );
    await removeObjects(objectsOf(removed));
    await sweepQuietly(uid);
    return removed.length;
}

export async function usage(uid: string): Promise<Usage> {
    const pastes = await pastesOf(uid).select("storageUsed").get();
    return {
        pastes: pastes.size,
        bytes: pastes.docs.reduce((n, d) => n + (Number(d.get("storageUsed")) || 0), 0),
    };
}

// Removes the user's objects that no paste names and that are older than any call under way
// could have left them; gives their paths. Listing before reading the documents keeps a paste
// whose object was listed from going unseen: its document, if any, is already written.
export async function sweepOrphans(uid: string, now = Date.now()): Promise<string[]> {
    const [files] = await objectStore.bucket().getFiles({ prefix: `users/${uid}/pastes/` });
    const old = files.filter((f) => {
        const created = Date.parse(String(f.metadata.timeCreated ?? ""));
        return Number.isFinite(created) && now - created > kOrphanAgeMs;
    });
    if (old.length === 0) return [];
    const pastes = await pastesOf(uid).select("type", "textContent").get();
    const named = new Set(objectsOf(pastes.docs.map(row)));
    const orphans = old.map((f) => f.name).filter((name) => !named.has(name));
    await removeObjects(orphans);
    return orphans;
}

// The Functions emulator without the Storage emulator has no bucket to look in.
const storageReachable = () =>
    process.env["FUNCTIONS_EMULATOR"] !== "true" ||
    Boolean(process.env["FIREBASE_STORAGE_EMULATOR_HOST"] || process.env["STORAGE_EMULATOR_HOST"]);

// A failed sweep costs nothing but the objects' room until the next one: it is logged, and the
// call it follows still succeeds.
async function sweepQuietly(uid: string) {
    if (!storageReachable()) return;
    try {
        const removed = await sweepOrphans(uid);
        if (removed.length) {
            const list = removed.join(", ");
            logger.info(`removed ${removed.length} object(s) that no paste named: ${list}`);
        }
    } catch (e) {
        logger.error(`sweeping the objects of ${uid} failed: ${String(e)}`);
    }
}
