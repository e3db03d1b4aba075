// Regenerates mlkem768_keygen.txt: ML-KEM-768 key generation answers from an
// independent implementation (@noble/post-quantum, FIPS 203).
//
//   mkdir /tmp/kat && cd /tmp/kat && npm install @noble/post-quantum@0.7.1
//   NODE_PATH=/tmp/kat/node_modules node generate.mjs > mlkem768_keygen.txt
//
// Each line: d (32 bytes) z (32 bytes) ek (1184 bytes), hex. The seeds are
// derived from a fixed label so the file is reproducible.
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';

const require = createRequire(import.meta.url);
const { ml_kem768 } = require('@noble/post-quantum/ml-kem.js');

const hex = (b) => Buffer.from(b).toString('hex');
const seed = (what, i) => createHash('sha256').update(`mlkem768 kat ${what} ${i}`).digest();

console.log('# d z ek (hex), ML-KEM-768 KeyGen(d, z) from @noble/post-quantum');
for (let i = 0; i < 16; i++) {
  let d = seed('d', i);
  if (i === 0) d = Buffer.alloc(32, 0);
  if (i === 1) d = Buffer.alloc(32, 0xff);
  const z = seed('z', i);
  const { publicKey } = ml_kem768.keygen(Buffer.concat([d, z]));
  console.log(`${hex(d)} ${hex(z)} ${hex(publicKey)}`);
}
