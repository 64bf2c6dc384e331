// The page's reassembly of the "frames" channel: an input is a series of chunks, each 8 header
// bytes as they arrive (frame number, index, count), 2 bytes of payload length (up to 20000,
// above the chunk limit) and no payload bytes of its own (a fill stands in). Whatever arrives,
// nothing throws, the bytes held stay within the bound and match the frames held, at most four
// frames are under assembly, and the frames given out never go backwards.
import { FrameAssembler, MAX_PENDING_BYTES, newer } from '../../web/session.js';
import { main } from './fuzz_loop.mjs';

function fail(what) {
  throw new Error(what);
}

// One buffer for every message: the assembler keeps views of the payloads, whose bytes do not
// matter here, and a fresh array per chunk would make each run slow.
const shared = new Uint8Array(8 + 20000).fill(0x5a);

export function check(bytes) {
  const assembler = new FrameAssembler();
  let last = null;
  for (let at = 0; at + 10 <= bytes.length; at += 10) {
    const length = bytes.readUInt16BE(at + 8) % 20001;
    shared.set(bytes.subarray(at, at + 8));
    const message = shared.subarray(0, 8 + length);
    const number = bytes.readUInt32BE(at);
    const frame = assembler.push(message);
    if (frame !== undefined) {
      if (last !== null && !newer(number, last)) fail(`frame ${number} after ${last}`);
      if (assembler.shown !== number) fail('the frame given is not the one shown');
      last = number;
    }
    let held = 0;
    for (const entry of assembler.pending.values()) held += entry.bytes;
    if (assembler.pendingBytes !== held) fail(`${assembler.pendingBytes} bytes counted, ${held} held`);
    if (held > MAX_PENDING_BYTES) fail(`${held} bytes pending`);
    if (assembler.pending.size > 4) fail(`${assembler.pending.size} frames pending`);
  }
}

main(check);
