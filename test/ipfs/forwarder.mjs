// Loopback forwarder in front of the test IPFS daemon. That daemon answers routing/findprovs with
// 404 (it serves the same call as dht/findprovs) and prints CIDv1 texts in base58btc ("z..."),
// while the node's client expects the routing path and base32 ("b...") texts, as other daemons
// give them. So: routing/* is sent to dht/*, and the JSON answers of pin/* and block/* get their
// CIDv1 strings re-encoded to base32. Everything else passes through unchanged.
import http from 'node:http';
import { CID } from 'multiformats/cid';

function toBase32IfCidV1(text) {
  if (typeof text !== 'string' || text.startsWith('b') || text.startsWith('Qm')) return text;
  try {
    const cid = CID.parse(text);
    return cid.version === 1 ? cid.toString() : text;
  } catch {
    return text;
  }
}

function reencode(value) {
  if (Array.isArray(value)) return value.map(reencode);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, member] of Object.entries(value)) out[toBase32IfCidV1(key)] = reencode(member);
    return out;
  }
  return toBase32IfCidV1(value);
}

function rewriteBody(body) {
  const text = body.toString('utf8');
  try {
    return Buffer.from(JSON.stringify(reencode(JSON.parse(text))) + (text.endsWith('\n') ? '\n' : ''));
  } catch {
    return body;
  }
}

const HOP_BY_HOP = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length', 'trailer']);

export function startForwarder(apiPort, port = 0) {
  const server = http.createServer((request, response) => {
    const path = request.url.replace(/^\/api\/v0\/routing\//, '/api/v0/dht/');
    const rewrite = /^\/api\/v0\/(pin|block)\//.test(path);
    const upstream = http.request(
      { host: '127.0.0.1', port: apiPort, method: request.method, path, headers: { ...request.headers, host: `127.0.0.1:${apiPort}` } },
      (answer) => {
        const headers = Object.fromEntries(Object.entries(answer.headers).filter(([name]) => !HOP_BY_HOP.has(name)));
        if (!rewrite) {
          response.writeHead(answer.statusCode, headers);
          answer.pipe(response);
          return;
        }
        const pieces = [];
        answer.on('data', (piece) => pieces.push(piece));
        answer.on('end', () => {
          const body = rewriteBody(Buffer.concat(pieces));
          response.writeHead(answer.statusCode, { ...headers, 'content-length': body.length });
          response.end(body);
        });
      },
    );
    upstream.on('error', () => {
      response.writeHead(502);
      response.end();
    });
    request.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}
