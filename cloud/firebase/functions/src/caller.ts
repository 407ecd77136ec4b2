// Who is calling: the bearer ID token of a request, checked against Firebase Auth.
import type { Auth, UserRecord } from "firebase-admin/auth";
import { logger } from "firebase-functions";

import { Refusal } from "./checks";

export interface Caller {
    uid: string;
    emailVerified: boolean;
}

// What the check needs of Firebase Auth; the functions pass getAuth().
export type TokenAuthority = Pick<Auth, "verifyIdToken" | "getUser">;

// Errors with which Auth refuses the token or its account. Anything else (Auth or its key
// server out of reach, a timeout, an internal error) says nothing about the token, so the caller
// is told to try again rather than to sign in again.
const kRefusedToken = new Set([
    "auth/argument-error",
    "auth/id-token-expired",
    "auth/id-token-revoked",
    "auth/invalid-id-token",
    "auth/user-disabled",
    "auth/user-not-found",
]);

function refusesToken(e: unknown): boolean {
    const code = (e as { code?: unknown } | null)?.code;
    return typeof code === "string" && kRefusedToken.has(code);
}

const seconds = (utc: string | undefined) => (utc ? Math.floor(Date.parse(utc) / 1000) : 0);

// Whether a token signed in at `authTime` predates the account's last password change or
// revocation. Auth keeps that moment in whole seconds, as auth_time is: a token from the same
// second may be older than the change, so that second counts as before it. Only the second of
// the account's creation is not suspect (no token can be older than the account), or a sign-in
// right after a sign-up would be refused.
function revoked(authTime: number, account: UserRecord): boolean {
    const validSince = seconds(account.tokensValidAfterTime);
    if (authTime < validSince) return true;
    return authTime === validSince && validSince > seconds(account.metadata.creationTime);
}

// Seconds a client waits before it tries again after Auth could not be reached.
export const kRetryAfterSeconds = 5;

// The caller of a request: the ID token's signature, expiry and project are checked, then the
// account itself, so that a password change ends older tokens and a user who has just verified
// need not sign in again.
export async function callerOf(authority: TokenAuthority, header: string): Promise<Caller> {
    if (header === "") {
        throw new Refusal(
            401,
            "UNAUTHENTICATED",
            'Sign in first: the request needs "authorization: Bearer" with an ID token.',
        );
    }
    const invalid = new Refusal(
        401,
        "UNAUTHENTICATED",
        "The ID token is invalid or has expired. Sign in again.",
    );
    const token = /^bearer /i.test(header) ? header.slice(7).replace(/^ +/, "") : "";
    if (token === "") throw invalid;
    try {
        const claims = await authority.verifyIdToken(token);
        const account = await authority.getUser(claims.uid);
        if (account.disabled || revoked(claims.auth_time, account)) throw invalid;
        return { uid: claims.uid, emailVerified: account.emailVerified };
    } catch (e) {
        if (e instanceof Refusal) throw e;
        if (refusesToken(e)) {
            logger.info(`ID token refused: ${String(e)}`);
            throw invalid;
        }
        logger.error(`ID token not checked, Auth did not answer: ${String(e)}`);
        throw new Refusal(
            503,
            "UNAVAILABLE",
            "The sign-in service cannot be reached just now. Try again in a moment.",
            { "Retry-After": String(kRetryAfterSeconds) },
        );
    }
}

// Firestore's answers that mean "busy, not broken": a transaction that lost to other writers
// more often than it retries (ABORTED), the service out of reach or too slow (UNAVAILABLE,
// DEADLINE_EXCEEDED), a quota of the project's database (RESOURCE_EXHAUSTED). The caller is told
// to come back, as quillory-server does when it is busy, instead of an internal error.
const kBusyCodes = new Set<unknown>([
    10, 14, 4, 8, "aborted", "unavailable", "deadline-exceeded", "resource-exhausted",
]);

export function busyRefusal(e: unknown): Refusal | null {
    const code = typeof e === "object" && e !== null ? (e as { code?: unknown }).code : undefined;
    if (!kBusyCodes.has(code)) return null;
    return new Refusal(
        503,
        "UNAVAILABLE",
        "The database is busy just now. Try again in a moment.",
        { "Retry-After": String(kRetryAfterSeconds) },
    );
}
