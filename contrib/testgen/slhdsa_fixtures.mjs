// Prints the SLH-DSA known answers pinned in src/test/crypto/slhdsa_tests.cpp, computed by an
// independent implementation. Run once from a scratch folder:
//   npm install @noble/post-quantum@0.8.0 && node slhdsa_fixtures.mjs
import * as slh from '@noble/post-quantum/slh-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';

const hex = (b) => Buffer.from(b).toString('hex');
const sets = {
  '128s': slh.slh_dsa_sha2_128s, '128f': slh.slh_dsa_sha2_128f,
  '192s': slh.slh_dsa_sha2_192s, '192f': slh.slh_dsa_sha2_192f,
  '256s': slh.slh_dsa_sha2_256s, '256f': slh.slh_dsa_sha2_256f,
};
const message = new TextEncoder().encode('zeltar registry test message');
const context = new TextEncoder().encode('zeltar/zltm-pq');
const longContext = Uint8Array.from({ length: 255 }, (_, i) => i);

for (const [name, set] of Object.entries(sets)) {
  const n = set.lengths.signRand;
  // SK.seed = n x 00, SK.prf = n x 01, PK.seed = n x 02.
  const seed = new Uint8Array(3 * n);
  seed.fill(1, n, 2 * n);
  seed.fill(2, 2 * n);
  const { secretKey, publicKey } = set.keygen(seed);
  console.log(`${name} root ${hex(publicKey.subarray(n))}`);
  // Deterministic under the registry context; hedged (addrnd = n x 5a) under context bytes 0..254.
  const det = set.sign(message, secretKey, { context, extraEntropy: false });
  console.log(`${name} deterministic ${det.length} ${hex(sha256(det))}`);
  const addrnd = new Uint8Array(n).fill(0x5a);
  const hedged = set.sign(message, secretKey, { context: longContext, extraEntropy: addrnd });
  console.log(`${name} hedged ${hedged.length} ${hex(sha256(hedged))}`);
  if (!set.verify(det, message, publicKey, { context }) ||
      !set.verify(hedged, message, publicKey, { context: longContext })) {
    throw new Error('self-check failed');
  }
  if (name === '128f') {
    const plain = set.sign(message, secretKey, { extraEntropy: false });
    console.log(`${name} deterministic-empty-context ${plain.length} ${hex(sha256(plain))}`);
  }
}
