// The page's shared clipboard rule, driven by a series of local reads and texts from the device:
// an input is a series of operations, each one byte (bit 0: a text received from the device, else
// a local read; bit 1: not a text at all; bit 2: a long text) followed by the text's length and
// bytes. Whatever arrives, nothing throws, nothing is sent that is empty, over the limit, not what
// was read, or what was just received or sent, and nothing is written locally but what came.
import { ClipboardSync, CLIPBOARD_MAX_BYTES, utf8Length } from '../../web/tools.js';
import { main } from './fuzz_loop.mjs';

function fail(what) {
  throw new Error(what);
}

export function check(bytes) {
  const sync = new ClipboardSync(null);
  let last = null; // the text the page knows the two clipboards agree on
  const decoder = new TextDecoder();
  for (let at = 0; at + 2 <= bytes.length;) {
    const op = bytes[at];
    const length = bytes[at + 1];
    let text = decoder.decode(bytes.subarray(at + 2, at + 2 + length));
    at += 2 + length;
    // A long text repeats its piece to just under, at, or just over the limit in UTF-8.
    if (op & 4 && text.length > 0) {
      const bytesOf = utf8Length(text);
      text = text.repeat(Math.floor(CLIPBOARD_MAX_BYTES / bytesOf) + (op >> 3) % 2);
    }
    const value = op & 2 ? (op & 8 ? null : length) : text;
    if (op & 1) {
      const written = sync.received(value);
      if (written !== null && written !== value) fail('wrote another text than received');
      if (written !== null && (typeof value !== 'string' || value === '' || utf8Length(value) > CLIPBOARD_MAX_BYTES)) {
        fail('wrote a text outside the rule');
      }
      if (written !== null) last = written;
    } else {
      const sent = sync.changed(value);
      if (sent !== null) {
        if (sent !== value) fail('sent another text than read');
        if (sent === last) fail('sent back the text both sides have');
        if (sent === '' || utf8Length(sent) > CLIPBOARD_MAX_BYTES) fail('sent a text outside the rule');
      }
      if (typeof value === 'string') last = value;
    }
  }
}

main(check);
