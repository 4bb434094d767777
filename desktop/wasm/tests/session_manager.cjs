// The page's session manager in the module: the table of cases (cases.json, also run by the
// native tests), then what the table cannot hold. Run from smoke.cjs with the loaded modules.
'use strict';

const fs = require('fs');
const path = require('path');

// Keys sorted at every level, so that values compare whatever order they were written in.
function canonicalText(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalText).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonicalText(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function makeRunner(core, testkit, check) {
  const parseResult = (text) => JSON.parse(text);
  const frameOfJson = (envelope) => {
    const frame = testkit.frame_from_json(JSON.stringify(envelope));
    if (typeof frame === 'string') throw new Error(`testkit: ${frame}`);
    return frame;
  };
  const jsonOfFrame = (frame) => JSON.parse(testkit.frame_to_json(frame));
  const canonicalEnvelope = (envelope) => canonicalText(jsonOfFrame(frameOfJson(envelope)));
  const hexBytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));

  function runStep(manager, step, where) {
    const args = [...(step.args || [])];
    if (step.frame_in) args.push(frameOfJson(step.frame_in));
    if (step.frame_hex !== undefined) args.push(hexBytes(step.frame_hex));
    const free = step.call === 'control_reply' || step.call === 'decode_envelope';
    const out = free ? core[step.call](...args) : manager[step.call](...args);
    const name = `${where}: ${step.call}(${JSON.stringify(step.args || []).slice(1, -1)})`;
    const result = out instanceof Uint8Array ? out : parseResult(out);

    if ('error' in step) {
      check(name, result, {error: step.error});
      return;
    }
    if ('frame' in step) {
      if (step.frame === null) {
        check(name, result, null);
      } else if (!(result instanceof Uint8Array)) {
        check(name, result, 'a frame');
      } else {
        check(name, canonicalText(jsonOfFrame(result)), canonicalEnvelope(step.frame));
      }
    }
    if ('bytes_hex' in step) {
      check(`${name} bytes`, result instanceof Uint8Array ? Buffer.from(result).toString('hex') : result,
            step.bytes_hex);
    }
    if ('frames' in step) {
      const got = Array.isArray(result) ? result.map((hex) => canonicalText(jsonOfFrame(hexBytes(hex)))) : result;
      check(name, got, step.frames.map(canonicalEnvelope));
    }
    if ('result' in step) check(name, canonicalText(result), canonicalText(step.result));
  }

  return {runStep};
}

function runCases(core, testkit, check) {
  const cases = JSON.parse(fs.readFileSync(path.join(__dirname, 'cases.json'), 'utf8'));
  for (const c of cases) {
    // One line per case; each failing step says what it got.
    let failed = 0;
    const quiet = (name, actual, expected) => {
      const a = JSON.stringify(actual);
      const e = JSON.stringify(expected);
      if (a !== e) {
        failed += 1;
        check(name, actual, expected);
      }
    };
    const {runStep} = makeRunner(core, testkit, quiet);
    const manager = new core.WasmSessionManager(c.device_id, c.credential);
    try {
      c.steps.forEach((step, i) => runStep(manager, step, `${c.name} #${i + 1}`));
    } finally {
      manager.delete();
    }
    if (failed === 0) check(`case: ${c.name} (${c.steps.length} steps)`, true, true);
  }
}

// Random envelopes: the secret is the hello's token and sits in every bytes field; the
// diagnostics line never shows it.
function checkDecodeNeverShowsSecrets(core, testkit, check) {
  const secret = 'qzr1.Zm9vYmFyc2VjcmV0';
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const texts = ['s1', '', 'adapter.auth.login', 'a "quoted"\ntext', 'w1'];
  const text = () => texts[random(texts.length)];
  const payload = () => `{"token":"${secret}","text":${JSON.stringify(text())}}`;
  const error = () => ({code: text(), message: text(), class: random(6), retryable: random(2) === 1,
                        details: payload()});
  const event = () => ({seq: random(1000), event_id: text(), kind: text(), command_id: text(),
                        payload: payload(), session_id: text()});
  const bodies = [
    () => ({Hello: {protocol_major: 3, protocol_minor: 1, token: secret, client_kind: text(), device_id: text()}}),
    () => ({Event: event()}),
    () => ({Command: {command_id: text(), method: text(), payload: payload(), session_id: text()}}),
    () => ({CommandAck: {command_id: text(), status: random(7), error: error(), session_id: text()}}),
    () => ({Query: {request_id: text(), method: random(2) ? 'adapter.auth.submit' : text(), payload: payload()}}),
    () => ({QueryReply: {request_id: text(), status: random(7), payload: payload(), error: error()}}),
    () => ({AgentCommand: {request_id: text(), method: random(2) ? 'adapter.auth.start' : text(), payload: payload()}}),
    () => ({AgentCommandAck: {request_id: text(), status: random(7), error: error()}}),
    () => ({StreamChunk: {stream_id: text(), seq: random(9), kind: text(), payload: payload(), session_id: text()}}),
    () => ({AgentNotification: {kind: text(), payload: payload()}}),
    () => ({Subscribed: {subscription_id: text(), content: {SessionResume: {body: random(2)
      ? {Delta: {cursor: random(9), events: [event(), event()]}}
      : {HistorySnapshot: {page: payload()}}}}}}),
  ];
  let leaks = 0;
  for (let n = 0; n < 2000; n += 1) {
    const envelope = {protocol_major: 3, protocol_minor: 1, body: bodies[random(bodies.length)]()};
    const frame = testkit.frame_from_json(JSON.stringify(envelope));
    const line = JSON.parse(core.decode_envelope(frame));
    if (typeof line !== 'string' || line.includes(secret) || line.includes('\n')) {
      if (leaks === 0) check('decode_envelope of a random envelope', line, 'a line without the secret');
      leaks += 1;
    }
  }
  check('decode_envelope never shows a secret in 2000 random envelopes', leaks, 0);
}

function checkStoredCacheLimits(core, check) {
  const manager = new core.WasmSessionManager('D', 'C');
  const empty = '{"schema_version":1,"adapters":null,"models":[]}';
  check('restore of 4,194,305 bytes',
        JSON.parse(manager.restore_discovery_cache(empty + ' '.repeat(4194305 - empty.length))),
        {error: 'Discovery cache is too large.'});
  check('restore at the 512 KiB cap',
        JSON.parse(manager.restore_discovery_cache(empty + ' '.repeat(524288 - empty.length))), null);
  check('a restored cache exports as stored', JSON.parse(manager.export_discovery_cache()),
        JSON.parse(empty));
  manager.delete();
}

function checkSessionManager(core, testkit, check) {
  runCases(core, testkit, check);
  checkDecodeNeverShowsSecrets(core, testkit, check);
  checkStoredCacheLimits(core, check);
}

module.exports = {checkSessionManager, canonicalText};
