// Input checks and texts shared by the functions. They give the same verdicts and messages as
// quillory-server, so a client sees the same answers from either backend.

// An answer that ends a call: the status and Google's error envelope.
export class Refusal extends Error {
    constructor(
        readonly code: number,
        readonly status: string,
        message: string,
        readonly headers: Record<string, string> = {},
    ) {
        super(message);
    }

    body(): { error: { code: number; message: string; status: string } } {
        return { error: { code: this.code, message: this.message, status: this.status } };
    }
}

export function badInput(message: string): never {
    throw new Refusal(400, "INVALID_ARGUMENT", message);
}

const kMaxNesting = 32;

// The body as a JSON object, or null when it is not one (or nests deeper than the server takes).
export function parseObject(raw: string): Record<string, unknown> | null {
    let depth = 0;
    let inString = false;
    let escaped = false;
    for (const c of raw) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c === "\\") escaped = true;
            else if (c === '"') inString = false;
        } else if (c === '"') {
            inString = true;
        } else if (c === "{" || c === "[") {
            if (++depth > kMaxNesting) return null;
        } else if (c === "}" || c === "]") {
            --depth;
        }
    }
    let value: unknown;
    try {
        value = JSON.parse(raw);
    } catch {
        return null;
    }
    if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
    return value as Record<string, unknown>;
}

// The number of bytes standard Base64 decodes to, or null when it is not Base64 with one meaning
// only: padding only when the length is a multiple of 4 and exactly as much as the last group
// needs, and the unused bits of the last letter zero.
export function base64DecodedSize(text: string): number | null {
    let letters = text;
    if (text.length % 4 === 0) {
        let pad = 0;
        while (pad < 2 && pad < text.length && text[text.length - 1 - pad] === "=") ++pad;
        letters = text.slice(0, text.length - pad);
    }
    const rest = letters.length % 4;
    if (rest === 1 || !/^[A-Za-z0-9+/]*$/.test(letters)) return null;
    const last = letters.length ? value64(letters[letters.length - 1] as string) : 0;
    if ((rest === 2 && (last & 0x0f) !== 0) || (rest === 3 && (last & 0x03) !== 0)) return null;
    return Math.floor(letters.length / 4) * 3 + (rest === 0 ? 0 : rest - 1);
}

function value64(c: string): number {
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".indexOf(c);
}

// Why a file name cannot name a stored object; "" when it can.
export function fileNameProblem(name: string): string {
    if (name === "") return "fileName must not be empty.";
    if (name === "." || name === "..") return 'fileName must not be "." or "..".';
    if (name.includes("/") || name.includes("\\")) return 'fileName must be a name without "/" or "\\".';
    for (const c of name) {
        const code = c.codePointAt(0) as number;
        if (code < 0x20 || code === 0x7f) return "fileName must not hold control characters.";
    }
    if (Buffer.byteLength(name, "utf8") > 255) return "fileName must be at most 255 bytes long.";
    return "";
}

// "type/subtype" (names as media types register them), optionally followed by parameters.
const kMediaType =
    /^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}\/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}(\s*;.*)?$/;

// A content type goes back out as a header of the download, so nothing that could break one, and
// it has to name a media type, or the download would be served with a type no program knows.
export function contentTypeOf(body: Record<string, unknown>): string | null {
    const type = body["contentType"];
    if (typeof type === "string") {
        if (type === "") return null;
        if (type.length > 255 || !/^[\x20-\x7e]*$/.test(type) || !kMediaType.test(type)) {
            badInput("contentType must be a MIME type such as text/plain.");
        }
        return type;
    }
    if (type !== undefined && type !== null) badInput("contentType must be a MIME type or null.");
    return null;
}

// The real name of an encrypted file paste, sealed on the device (docs/encryption.md): optional;
// when given, Base64 of a container that holds at least its header and one sealed chunk, and
// short enough for a name of 255 bytes. Nothing here can read it; it is kept as it came.
export const kSealedNameMaxChars = 1024;
const kContainerMagic = Buffer.from("QLYENC", "latin1");
const kSealedNameMinBytes = 32 + 17;
export function encryptedNameOf(body: Record<string, unknown>): string | null {
    const value = body["encryptedName"];
    if (value === undefined || value === null) return null;
    const problem = "encryptedName must be the sealed file name as Base64.";
    if (typeof value !== "string" || value.length > kSealedNameMaxChars) badInput(problem);
    const size = base64DecodedSize(value);
    if (size === null || size < kSealedNameMinBytes) badInput(problem);
    if (!Buffer.from(value, "base64").subarray(0, kContainerMagic.length).equals(kContainerMagic)) {
        badInput(problem);
    }
    return value;
}

// The device that sends a paste, as its program names it: both optional (null is absent). The id
// is a token of 1 to 64 letters, digits, "-" or "_"; the name 1 to 64 characters of text without
// control characters, at most 256 bytes. Anything else is refused: they are shown to the person.
export interface SendingDevice {
    deviceId?: string;
    deviceName?: string;
}
export function sendingDeviceOf(body: Record<string, unknown>): SendingDevice {
    const device: SendingDevice = {};
    const id = body["deviceId"];
    if (id !== undefined && id !== null) {
        if (typeof id !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(id)) {
            badInput('deviceId must be 1 to 64 letters, digits, "-" or "_".');
        }
        device.deviceId = id;
    }
    const name = body["deviceName"];
    if (name !== undefined && name !== null) {
        const problem = "deviceName must be 1 to 64 characters without control characters.";
        if (typeof name !== "string") badInput(problem);
        let characters = 0;
        for (const c of name) {
            const code = c.codePointAt(0) as number;
            // C0, DEL, C1, and a lone surrogate, which is no UTF-8 text.
            if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || (code >= 0xd800 && code <= 0xdfff)) {
                badInput(problem);
            }
            ++characters;
        }
        if (characters === 0 || characters > 64 || Buffer.byteLength(name, "utf8") > 256) {
            badInput(problem);
        }
        device.deviceName = name;
    }
    return device;
}

// The most a text paste may hold: Base64 of 750,000 bytes of cipher text, which leaves room for
// the other fields under Firestore's limit of 1 MiB a document.
export const kMaxTextLetters = 1_000_000;

export function textContentOf(body: Record<string, unknown>): string {
    const notBase64 = "textContent must be the encrypted text as Base64.";
    const text = body["textContent"];
    if (typeof text !== "string" || text === "") badInput(notBase64);
    if (text.length > kMaxTextLetters) {
        badInput(
            "textContent is too long: one paste holds at most 1000000 letters of Base64 " +
                "(0.75 MB of text).",
        );
    }
    if (base64DecodedSize(text) === null) badInput(notBase64);
    return text;
}

export function expireDateOf(body: Record<string, unknown>): number {
    const v = body["expireDate"];
    if (typeof v !== "number" || !Number.isFinite(v)) {
        badInput("expireDate must be a number: the expiry time in milliseconds since 1970.");
    }
    return v;
}

export function pasteIdOf(body: Record<string, unknown>): string {
    const v = body["pasteId"];
    if (typeof v !== "string" || v === "" || Buffer.byteLength(v, "utf8") > 1500) {
        badInput("pasteId must be the id of one of your pastes.");
    }
    return v;
}

export function humanBytes(bytes: number): string {
    if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
    if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
    if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(1)} kB`;
    return `${bytes} bytes`;
}
