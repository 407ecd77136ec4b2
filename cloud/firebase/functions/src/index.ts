// The seven cloud functions of Quillory for a Firebase project: 2nd-generation HTTPS functions
// that answer exactly as quillory-server does. Each takes POST with "authorization: Bearer <ID
// token>" and a plain JSON object, and answers a plain JSON object or Google's error envelope.
import { initializeApp } from "firebase-admin/app";
import { getAuth } from "firebase-admin/auth";
import { logger } from "firebase-functions";
import { setGlobalOptions } from "firebase-functions/v2";
import { onRequest } from "firebase-functions/v2/https";
import { defineInt } from "firebase-functions/params";

import { busyRefusal, callerOf, type Caller } from "./caller";
import {
    Refusal,
    badInput,
    base64DecodedSize,
    contentTypeOf,
    encryptedNameOf,
    expireDateOf,
    fileNameProblem,
    humanBytes,
    parseObject,
    pasteIdOf,
    sendingDeviceOf,
    textContentOf,
} from "./checks";
import * as store from "./store";

initializeApp();
setGlobalOptions({ region: "us-central1" });

// The plan, set per project in functions/.env (or .env.<project id>) and read at each call.
const pasteLimitParam = defineInt("PASTE_LIMIT", {
    default: 20,
    description: "Pastes a user may keep",
});
const planStorageParam = defineInt("PLAN_STORAGE_BYTES", {
    default: 100000000,
    description: "Bytes a user's pastes may take",
});

function plan(): store.Plan {
    return { pasteLimit: pasteLimitParam.value(), storageBytes: planStorageParam.value() };
}

const kWhenFull = "Delete old pastes or turn on Delete Old Paste When Full.";

type Handler = (user: Caller, body: Record<string, unknown>) => Promise<object>;

function endpoint(writes: boolean, handler: Handler, memory: "256MiB" | "1GiB" = "256MiB") {
    const options = { memory, timeoutSeconds: store.kCallTimeoutSeconds };
    return onRequest(options, async (request, response) => {
        try {
            if (request.method !== "POST") {
                throw new Refusal(405, "INVALID_ARGUMENT", "Functions are called with POST.");
            }
            const user = await callerOf(getAuth(), request.get("authorization") ?? "");
            const body = parseObject(request.rawBody?.toString("utf8") ?? "");
            if (!body) {
                throw new Refusal(400, "INVALID_ARGUMENT", "The request body must be a JSON object.");
            }
            if (writes && !user.emailVerified) {
                throw new Refusal(
                    403,
                    "PERMISSION_DENIED",
                    "Verify your e-mail address first: open the link in the mail we sent you, " +
                        "then try again.",
                );
            }
            response.status(200).json(await handler(user, body));
        } catch (e) {
            const refusal = e instanceof Refusal ? e : busyRefusal(e);
            if (refusal) {
                if (refusal !== e) logger.warn(`Answered busy: ${String(e)}`);
                response.status(refusal.code).set(refusal.headers).json(refusal.body());
                return;
            }
            logger.error(e);
            response.status(500).json({
                error: {
                    code: 500,
                    message: "Internal error; the function's log has the details.",
                    status: "INTERNAL",
                },
            });
        }
    });
}

function refused(outcome: store.AddOutcome): never {
    const { pasteLimit: limit, storageBytes } = plan();
    let message = "";
    switch (outcome.refusal) {
        case "pasteLimit":
            message = `Paste limit reached (${limit} pastes). ${kWhenFull}`;
            break;
        case "storage":
            message =
                `Storage full: this paste needs ${humanBytes(outcome.size)} but only ` +
                `${humanBytes(Math.max(0, storageBytes - outcome.before.bytes))} of your ` +
                `${humanBytes(storageBytes)} plan is left. ${kWhenFull}`;
            break;
        case "largerThanPlan":
            message =
                `This paste (${humanBytes(outcome.size)}) is larger than your whole storage ` +
                `plan (${humanBytes(storageBytes)}).`;
            break;
        case "none":
            break;
    }
    throw new Refusal(429, "RESOURCE_EXHAUSTED", message);
}

function stored(outcome: store.AddOutcome) {
    if (outcome.refusal !== "none") refused(outcome);
    return { pasteId: outcome.pasteId };
}

export const pasteText = endpoint(true, async (user, body) => {
    const text = textContentOf(body);
    const expireDate = expireDateOf(body);
    const device = sendingDeviceOf(body);
    return stored(await store.addText(user.uid, plan(), text, expireDate, device));
});

export const pasteFile = endpoint(
    true,
    async (user, body) => {
        const name = body["fileName"];
        if (typeof name !== "string") badInput("fileName must be the file's name.");
        const problem = fileNameProblem(name);
        if (problem) badInput(problem);
        const contentType = contentTypeOf(body);
        const encryptedName = encryptedNameOf(body);
        const data = body["fileBase64"];
        if (typeof data !== "string") badInput("fileBase64 must be the file's content as Base64.");
        if (base64DecodedSize(data) === null) badInput("fileBase64 is not valid Base64.");
        const expireDate = expireDateOf(body);
        const device = sendingDeviceOf(body);
        const bytes = Buffer.from(data, "base64");
        return stored(
            await store.addFile(
                user.uid,
                plan(),
                name,
                contentType,
                bytes,
                expireDate,
                encryptedName,
                device,
            ),
        );
    },
    "1GiB",
);

// Text or file alike: a file paste's object goes with its document either way.
async function deletePaste(user: Caller, body: Record<string, unknown>) {
    const id = pasteIdOf(body);
    if (!(await store.removePaste(user.uid, id))) {
        throw new Refusal(404, "NOT_FOUND", `You have no paste with the id ${id}.`);
    }
    return { pasteId: id };
}

export const deleteText = endpoint(true, deletePaste);
export const deleteFile = endpoint(true, deletePaste);

export const deleteAllPastes = endpoint(true, async (user) => ({
    deleted: await store.removeAllPastes(user.uid),
}));

// Cloud Functions take request bodies of up to 32 MiB; a file goes in one as Base64, beside a
// head and tail of a few hundred bytes at most. Known before a file is sent, so a client can
// say at once that one is too large.
const kBodyLimit = 32 * 1024 * 1024;
const kLargestFile = Math.floor((kBodyLimit - 4096) / 4) * 3;

export const pasteLimit = endpoint(false, async (user) => {
    const usage = await store.usage(user.uid);
    const limit = plan().pasteLimit;
    return {
        pasteLimit: limit,
        pastesLeft: Math.max(0, limit - usage.pastes),
        largestFile: kLargestFile,
    };
});

export const storageLeft = endpoint(false, async (user) => {
    const usage = await store.usage(user.uid);
    const { pasteLimit: limit, storageBytes } = plan();
    // "precentLeft" is the fraction of the plan in use: it fills the settings screen's ring.
    const inUse = storageBytes > 0 ? Math.min(1, usage.bytes / storageBytes) : 1;
    return {
        storageLeft: Math.max(0, storageBytes - usage.bytes),
        precentLeft: inUse,
        planStorage: storageBytes,
        pasteLimit: limit,
    };
});
