// Loads the portable core's WebAssembly module under Node.js and checks a few results of each
// library built into it. Usage: node desktop/wasm/tests/smoke.cjs <wasm build folder>
'use strict';

const fs = require('fs');
const path = require('path');

const buildDir = path.resolve(process.argv[2] || 'build/wasm');
const repoDir = path.resolve(__dirname, '..', '..', '..');
const moduleDir = path.join(buildDir, 'desktop', 'wasm');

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

const {checkSessionManager} = require('./session_manager.cjs');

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

async function main() {
  const factory = require(path.join(moduleDir, 'orbivel_core.js'));
  // Node 20's global fetch breaks the loader's own file reading, so the binary is handed over.
  const wasmBinary = fs.readFileSync(path.join(moduleDir, 'orbivel_core.wasm'));
  const core = await factory({wasmBinary});
  // The test-only testkit module (envelopes as JSON), beside the core when the build has it.
  const testkitJs = path.join(moduleDir, 'orbivel_testkit.js');
  const testkit = fs.existsSync(testkitJs)
    ? await require(testkitJs)({wasmBinary: fs.readFileSync(path.join(moduleDir, 'orbivel_testkit.wasm'))})
    : null;

  checkEncoding(core);
  const parts = [
    ['libs/support', 'src/json', 'jsonNormalize', checkJson],
    ['libs/adapter-protocol', 'src', 'bridgeDecodeLine', checkAdapterProtocol],
    ['libs/agent-protocol-core', 'src/multi/manager', 'WasmSessionManager',
     (module) => checkSessionManager(module, testkit, check)],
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
