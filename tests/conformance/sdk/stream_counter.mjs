// A loopback TCP relay in front of a backend's gRPC port that counts the HTTP/2 streams clients
// open through it: each HEADERS frame from a client on a stream id it has not used yet is one
// stream the backend was asked to accept. The bytes pass unchanged both ways; only the client's
// side is read, as plain HTTP/2 (prior knowledge, no TLS), which is how the SDK talks to a
// backend it was pointed at with connectFirestoreEmulator.
import { EventEmitter } from "node:events";
import { createConnection, createServer } from "node:net";

const kPreface = Buffer.from("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
const kHeaders = 0x1;

// Reads one client's bytes as they come and calls `opened` for each stream it starts.
function frameReader(opened) {
    let pending = Buffer.alloc(0);
    let prefaceSeen = false;
    let highest = 0;
    return (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        if (!prefaceSeen) {
            if (pending.length < kPreface.length) return;
            if (!pending.subarray(0, kPreface.length).equals(kPreface)) {
                // Not HTTP/2 with prior knowledge: nothing here to count.
                pending = Buffer.alloc(0);
                prefaceSeen = true;
                highest = Infinity;
                return;
            }
            pending = pending.subarray(kPreface.length);
            prefaceSeen = true;
        }
        while (pending.length >= 9) {
            const length = pending.readUIntBE(0, 3);
            if (pending.length < 9 + length) break;
            const type = pending[3];
            const id = pending.readUInt32BE(5) & 0x7fffffff;
            if (type === kHeaders && id > highest) {
                highest = id;
                opened();
            }
            pending = pending.subarray(9 + length);
        }
    };
}

// Starts the relay to `target` ("HOST:PORT"). `port` is where clients connect instead;
// `opened` counts the streams so far and the "stream" event fires at each new one.
export async function startStreamCounter(target) {
    const separator = target.lastIndexOf(":");
    const host = target.slice(0, separator);
    const port = Number(target.slice(separator + 1));
    const events = new EventEmitter();
    const sockets = new Set();
    const counter = {
        opened: 0,
        events,
        port: 0,
        host: "127.0.0.1",
        close: () =>
            new Promise((resolve) => {
                for (const s of sockets) s.destroy();
                server.close(() => resolve());
            }),
    };
    const server = createServer((client) => {
        const upstream = createConnection({ host, port });
        sockets.add(client);
        sockets.add(upstream);
        const read = frameReader(() => {
            counter.opened += 1;
            events.emit("stream", counter.opened);
        });
        client.on("data", (chunk) => {
            read(chunk);
            upstream.write(chunk);
        });
        upstream.pipe(client);
        const end = () => {
            client.destroy();
            upstream.destroy();
            sockets.delete(client);
            sockets.delete(upstream);
        };
        client.on("close", end);
        upstream.on("close", end);
        client.on("error", end);
        upstream.on("error", end);
    });
    await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(0, counter.host, resolve);
    });
    counter.port = server.address().port;
    return counter;
}
