// Loads the portable core's WebAssembly module under Node.js and checks a few results of each
// library built into it. Usage: node wasm/tests/smoke.cjs <wasm build folder>
'use strict';

const fs = require('fs');
const path = require('path');

const buildDir = path.resolve(process.argv[2] || 'build/wasm');
const repoDir = path.resolve(__dirname, '..', '..');
const moduleDir = path.join(buildDir, 'wasm');

let failures = 0;
function check(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a === e) {
    console.log(`ok   ${name}`);
  } else {
    console.log(`FAIL ${name}\n  got      ${a}\n  expected ${e}`);
    failures += 1;
  }
}

// A library that the build knows (its component has a CMakeLists.txt) and that has sources must
// be in the module, so that nothing non-portable creeps into it unnoticed by being left out.
function isBuilt(component, sources) {
  const dir = path.join(repoDir, component, sources);
  return fs.existsSync(path.join(repoDir, component, 'CMakeLists.txt')) && fs.existsSync(dir) &&
         fs.readdirSync(dir).some((name) => name.endsWith('.cpp'));
}

const bytes = (text) => Array.from(Buffer.from(text, 'utf8'));

function checkEncoding(core) {
  check('sha256 of "abc"', core.sha256Hex(bytes('abc')),
        'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  check('sha256 of the empty text', core.sha256HexText(''),
        'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  check('sha256 of a million a', core.sha256HexText('a'.repeat(1000000)),
        'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0');
  check('hex encode', core.hexEncode([0, 1, 0xab, 0xff]), '0001abff');
  const decoded = core.hexDecode('0001ABff');
  check('hex decode', [decoded.ok, Array.from(decoded.value)], [true, [0, 1, 0xab, 0xff]]);
  check('hex odd length', core.hexDecode('abc'), {ok: false, error: 'Odd number of digits'});
  check('hex bad character', core.hexDecode('0g'),
        {ok: false, error: "Invalid character 'g' at position 1"});
  check('base64', core.base64Encode(bytes('foobar')), 'Zm9vYmFy');
  check('base64url', core.base64urlEncode([0xfb, 0xff, 0xbf, 0x3f]), '-_-_Pw');
  const url = core.base64urlDecode('-_-_Pw');
  check('base64url decode', [url.ok, Array.from(url.value)], [true, [0xfb, 0xff, 0xbf, 0x3f]]);
  check('base64 refuses set trailing bits', core.base64Decode('Zh==').ok, false);
  check('uuid canonical', core.uuidCanonical('{67E55044-10B1-426F-9247-BB680E5FE0C8}'),
        {ok: true, value: '67e55044-10b1-426f-9247-bb680e5fe0c8'});
  check('uuid refused', core.uuidCanonical('67e55044').ok, false);
}

function checkJson(core) {
  check('json keys in byte order',
        core.jsonNormalize(' {"b":[1,-2,0.5,true,null],"a":"\\u0061\\n"} '),
        {ok: true, value: '{"a":"a\\n","b":[1,-2,0.5,true,null]}'});
  check('json u64 kept exact', core.jsonNormalize('[18446744073709551615,-9223372036854775808]'),
        {ok: true, value: '[18446744073709551615,-9223372036854775808]'});
  // libc++ 14 has no floating-point to_chars/from_chars: doubles must still read and write in
  // their shortest round-trip form, exactly as in the native build.
  const doubles = '[0.1,1e16,1.5e-7,1.0,123.456,5e-324,1.7976931348623157e308,-0.0,2.5e-5,1e21]';
  check('json doubles', core.jsonNormalize(doubles),
        {ok: true,
         value: '[0.1,1e16,1.5e-7,1.0,123.456,5e-324,1.7976931348623157e308,-0.0,0.000025,1e21]'});
  check('json number out of range', core.jsonNormalize('1e400'),
        {ok: false, error: 'number out of range at line 1 column 5'});
  check('json 127 levels', core.jsonNormalize('['.repeat(127) + ']'.repeat(127)).ok, true);
  check('json 128 levels', core.jsonNormalize('['.repeat(128) + ']'.repeat(128)),
        {ok: false, error: 'recursion limit exceeded at line 1 column 128'});
  check('json duplicate key after escapes', core.jsonNormalize('{"a":{"b":1,"\\u0062":2}}'),
        {ok: false, error: 'duplicate field `b` at line 1 column 20'});
  check('json surrogate pair', core.jsonNormalize('"\\ud83d\\ude00\\u0001"'),
        {ok: true, value: '"\u{1f600}\\u0001"'});
  check('json trailing characters', core.jsonNormalize('{} x'),
        {ok: false, error: 'trailing characters at line 1 column 4'});
}

function checkAdapterProtocol(core) {
  const limit = 4194304;
  const received = '{"method":"turn/started","params":{"turnId":"t1"},"jsonrpc":"2.0"}\r\n';
  check('bridge line', core.bridgeDecodeLine(received, limit),
        {ok: true, value: '{"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"t1"}}\n'});
  check('bridge line without its LF', core.bridgeDecodeLine('[1,"\\u0061"]', limit),
        {ok: true, value: '[1,"a"]\n'});
  check('bridge empty line', core.bridgeDecodeLine('', limit),
        {ok: false, error: 'bridge frame is malformed'});
  check('bridge lone LF', core.bridgeDecodeLine('\n', limit),
        {ok: false, error: 'bridge JSON is malformed'});
  check('bridge inner LF', core.bridgeDecodeLine('{}\n{}\n', limit),
        {ok: false, error: 'bridge frame is malformed'});
  check('bridge line at the limit', core.bridgeDecodeLine('[1,2,3]\n', 8).ok, true);
  check('bridge line over the limit', core.bridgeDecodeLine('[1,2,3]\n', 7),
        {ok: false, error: 'bridge frame is malformed'});
  check('bridge nested duplicate key',
        core.bridgeDecodeLine('{"a":[{"k":1,"\\u006b":2}]}\n', limit),
        {ok: false, error: 'bridge JSON contains a duplicate object key'});
  check('bridge 128 levels', core.bridgeDecodeLine('['.repeat(128) + ']'.repeat(128), limit),
        {ok: false, error: 'bridge JSON is malformed'});
  check('image MIME type', core.isImageMimeType('image/png'), true);
  check('image MIME type is case-sensitive', core.isImageMimeType('IMAGE/png'), false);
}

// Protocol Buffers pieces for the agent's side of a scripted exchange, written independently of
// the module's own codec.
function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  out.push(Number(v));
  return out;
}
const pb = {
  uint: (field, n) => (n ? [...varint(field * 8), ...varint(n)] : []),
  bytes: (field, b) => [...varint(field * 8 + 2), ...varint(b.length), ...b],
  text: (field, s) => pb.bytes(field, bytes(s)),
};
// A frame: family byte 1, then an Envelope of version 3.1 with one body field.
const envelope = (field, body) =>
  Array.from([1, ...pb.uint(1, 3), ...pb.uint(2, 1), ...pb.bytes(field, body)]);
const eventBody = (seq) => [...pb.uint(1, seq), ...pb.text(2, `s1:${seq}`),
                            ...pb.text(3, 'app.event'), ...pb.text(5, '{}'), ...pb.text(6, 's1')];

function checkSessionManager(core) {
  const manager = new core.SessionManager('device-1', 'token-1');
  const frameOf = (built) => (built.ok ? Array.from(built.value) : built);
  const receive = (frame) => manager.onFrame(Uint8Array.from(frame));
  check('manager hello', frameOf(manager.hello('desktop')),
        envelope(3, [...pb.uint(1, 3), ...pb.uint(2, 1), ...pb.text(3, 'token-1'),
                     ...pb.text(4, 'desktop'), ...pb.text(5, 'device-1')]));
  const welcome = [...pb.uint(3, 3), ...pb.uint(4, 1),
                   ...pb.bytes(5, [...pb.text(1, 'session.v1'), ...pb.uint(2, 1)])];
  check('manager welcome', receive(envelope(4, welcome)), {ok: true, value: {type: 'Welcome'}});
  check('manager capabilities', manager.capabilities(), [{name: 'session.v1', version: 1}]);

  check('manager list subscription', frameOf(manager.subscribeSessionsList(['w1'], false)),
        envelope(16, [...pb.text(1, 'sub-1'), ...pb.bytes(2, pb.text(1, 'w1'))]));
  const summary = [...pb.text(1, 's1'), ...pb.text(4, 'First'), ...pb.uint(5, 1), ...pb.uint(9, 2)];
  check('manager sessions list',
        receive(envelope(17, [...pb.text(1, 'sub-1'), ...pb.bytes(2, pb.bytes(1, summary))])),
        {ok: true, value: {type: 'SummarySnapshot', revision: 0}});
  check('manager summaries', manager.summaries(),
        [{sessionId: 's1', title: 'First', status: 1, latestSeq: 2}]);
  check('manager skipped revision',
        receive(envelope(21, [...pb.uint(1, 2), ...pb.bytes(2, summary)])),
        {ok: true, value: {type: 'SummaryResync'}});

  check('manager session subscription', frameOf(manager.subscribeSession('s1', null)),
        envelope(16, [...pb.text(1, 'sub-2'), ...pb.bytes(3, pb.text(1, 's1'))]));
  const delta = [...pb.uint(1, 2), ...pb.bytes(2, eventBody(1)), ...pb.bytes(2, eventBody(2))];
  check('manager resume',
        receive(envelope(17, [...pb.text(1, 'sub-2'), ...pb.bytes(3, pb.bytes(2, delta)),
                              ...pb.text(5, 'controller')])),
        {ok: true, value: {type: 'Transcript', sessionId: 's1'}});
  check('manager events in order', manager.takeInOrder('s1').map((e) => [e.seq, e.eventId]),
        [[1, 's1:1'], [2, 's1:2']]);
  check('manager cursor', manager.cursor('s1'), 2);
  const next = receive(envelope(7, eventBody(3)));
  check('manager next event', [next.value.type, next.value.event.seq,
                               Array.from(next.value.event.payload)], ['Event', 3, bytes('{}')]);
  check('manager takes the handed-out event', manager.takeInOrder('s1').length, 1);
  check('manager gap', receive(envelope(7, eventBody(5))),
        {ok: true, value: {type: 'ReplayRequired', sessionId: 's1', cursor: 3}});
  check('manager gap signalled once', receive(envelope(7, eventBody(6))),
        {ok: true, value: {type: 'Ignored'}});
  check('manager replay cursor', frameOf(manager.subscribeSession('s1', manager.cursor('s1'))),
        envelope(16, [...pb.text(1, 'sub-3'),
                      ...pb.bytes(3, [...pb.text(1, 's1'), ...varint(16), ...varint(3)])]));
  check('manager empty frame', manager.onFrame(new Uint8Array(0)),
        {ok: false, error: 'empty frame'});
  check('manager unknown family', manager.onFrame(Uint8Array.from([2, 8, 3])),
        {ok: false, error: 'unknown wire family 0x02'});
}

async function main() {
  const factory = require(path.join(moduleDir, 'orbivel_core.js'));
  // Node 20's global fetch breaks the loader's own file reading, so the binary is handed over.
  const wasmBinary = fs.readFileSync(path.join(moduleDir, 'orbivel_core.wasm'));
  const core = await factory({wasmBinary});

  checkEncoding(core);
  const parts = [
    ['support', 'src/json', 'jsonNormalize', checkJson],
    ['adapter-protocol', 'src', 'bridgeDecodeLine', checkAdapterProtocol],
    ['agent-protocol-core', 'src/manager', 'SessionManager', checkSessionManager],
  ];
  for (const [component, sources, entry, run] of parts) {
    if (typeof core[entry] === 'function') {
      run(core);
    } else if (isBuilt(component, sources)) {
      check(`module exports ${entry} (${component}/${sources} is built)`, false, true);
    }
  }

  if (failures > 0) {
    console.log(`${failures} WebAssembly smoke check(s) failed`);
    process.exit(1);
  }
  console.log('WebAssembly smoke test passed');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
