// node localhost.js PORT TIMEOUT_MS: what a Node.js client that names
// "localhost" gets. Prints how localhost resolves, then "read ADDRESS
// SECONDS LINE" (status 0) or "CODE ADDRESS: MESSAGE" (status 1).
"use strict";
const dns = require("dns");
const net = require("net");
const port = Number(process.argv[2]);
const timeoutMs = Number(process.argv[3]);

dns.lookup("localhost", { all: true }, (err, addresses) => {
  console.log("resolves " + (err ? err.code : addresses.map((a) => a.address).join(",")));
  const started = Date.now();
  const socket = net.connect(port, "localhost");
  const done = (status, text) => { console.log(text); socket.destroy(); process.exit(status); };
  setTimeout(() => done(1, `timeout ${socket.remoteAddress || "-"}: no line within ${timeoutMs} ms`), timeoutMs);
  let buffer = "";
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    buffer += chunk;
    const end = buffer.indexOf("\n");
    if (end < 0) return;
    const line = buffer.slice(0, end);
    const seconds = ((Date.now() - started) / 1000).toFixed(2);
    if (!line.startsWith('{"tmp":')) done(1, `badline ${socket.remoteAddress}: ${line}`);
    done(0, `read ${socket.remoteAddress} ${seconds} ${line}`);
  });
  socket.on("end", () => done(1, `eof ${socket.remoteAddress}: closed before a line`));
  socket.on("error", (e) => done(1, `${e.code} ${e.address || "-"}: ${e.message}`));
});
