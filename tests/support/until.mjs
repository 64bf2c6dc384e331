// Waits for a condition that another process or the page makes true: polls `check` every `every`
// ms and gives its first truthy value, or fails the test with "timed out waiting for WHAT" once
// `ms` have passed.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

export async function until(what, check, ms = 15000, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(every);
  }
}
