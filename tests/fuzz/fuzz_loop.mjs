// The node side of the fuzz harnesses: a check over one input's bytes, run either on every file
// of a corpus (--replay DIR: the first failure ends the run with its file named) or for a while on
// inputs mutated from the corpus (--seconds N [--crashes DIR] DIR: prints "runs findings" and
// keeps each failing input in the crashes folder).
import { readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';

function corpus(dir) {
  return readdirSync(dir).sort().map((name) => ({ name, bytes: readFileSync(join(dir, name)) }));
}

// A small seeded generator, so that a run can be repeated with the same seed.
function generator(seed) {
  let s = seed >>> 0 || 1;
  return (n) => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return n === undefined ? s : s % n;
  };
}

function mutate(random, bytes, others) {
  let out = Buffer.from(bytes);
  const rounds = 1 + random(8);
  for (let i = 0; i < rounds; i += 1) {
    const at = out.length ? random(out.length) : 0;
    switch (random(6)) {
      case 0: if (out.length) out[at] = random(256); break;
      case 1: if (out.length) out[at] ^= 1 << random(8); break;
      case 2: out = Buffer.concat([out.subarray(0, at), Buffer.from([random(256)]), out.subarray(at)]); break;
      case 3: out = Buffer.concat([out.subarray(0, at), out.subarray(at + 1 + random(16))]); break;
      case 4: { // splice a piece of another input
        const other = others[random(others.length)].bytes;
        const from = other.length ? random(other.length) : 0;
        out = Buffer.concat([out.subarray(0, at), other.subarray(from, from + 1 + random(64)), out.subarray(at)]);
        break;
      }
      default: { // repeat a piece, to reach sizes and counts near the limits
        const piece = out.subarray(at, at + 1 + random(32));
        const times = 1 + random(64);
        out = Buffer.concat([out.subarray(0, at), ...Array(times).fill(piece), out.subarray(at)]);
      }
    }
  }
  return out.length > 1 << 20 ? out.subarray(0, 1 << 20) : out;
}

// check(bytes) throws on a broken invariant (or lets the module's own exception through).
export function main(check) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    if (i < 0) return undefined;
    const [, value] = args.splice(i, 2);
    return value;
  };
  const replay = args.includes('--replay');
  if (replay) args.splice(args.indexOf('--replay'), 1);
  const seconds = Number(option('--seconds') ?? 60);
  const crashes = option('--crashes');
  const seed = Number(option('--seed') ?? Date.now());
  const inputs = args.flatMap(corpus);
  if (inputs.length === 0) throw new Error('no corpus');

  if (replay) {
    for (const { name, bytes } of inputs) {
      try {
        check(bytes);
      } catch (e) {
        console.error(`${name}: ${e.stack ?? e}`);
        process.exit(1);
      }
    }
    console.log(`${inputs.length} inputs replayed`);
    return;
  }
  const random = generator(seed);
  const end = Date.now() + seconds * 1000;
  let runs = 0;
  let findings = 0;
  while (Date.now() < end) {
    const base = inputs[random(inputs.length)].bytes;
    const bytes = runs < inputs.length ? inputs[runs].bytes : mutate(random, base, inputs);
    runs += 1;
    try {
      check(bytes);
    } catch (e) {
      findings += 1;
      if (crashes) {
        mkdirSync(crashes, { recursive: true });
        const name = `crash-${createHash('sha1').update(bytes).digest('hex')}`;
        writeFileSync(join(crashes, name), bytes);
        console.error(`${name}: ${e.stack ?? e}`);
      }
    }
  }
  console.log(`${runs} ${findings}`);
}
