// Compares the error texts a test run sent (one "edge\tcode\tmessage" line each) with the golden
// set: every line sent from an edge the golden guards must be in it. The golden's first line,
// "# edges: a b c", names those edges; texts of other edges are counted, not judged, until their
// texts are captured into the golden. What changes from run to run (temporary paths, ports,
// identifiers) is replaced by a placeholder on both sides first. A line whose golden entry has no
// code matches the same text sent with one: a code added where there was none changes no text.
//
//   node check.mjs <golden> <log>            fails, listing the texts not in the golden
//   node check.mjs --update <golden> <log> [edge...]
//                                            adds the log's texts to the golden and guards their
//                                            edges (only the edges named, when some are): capture
//                                            an edge from a run of the whole suite, so that no
//                                            test's texts are missing
import { existsSync, readFileSync, writeFileSync } from 'node:fs';

const args = process.argv.slice(2);
const update = args[0] === '--update';
const [goldenPath, logPath, ...only] = update ? args.slice(1) : args;

const rules = [
  [/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, '<uuid>'],
  [/\/(?:tmp|var\/tmp|run|dev\/shm|work|root|home)(?:\/[^\s"':,)\]}\\]*)?/g, '<path>'],
  [/\b(127\.0\.0\.1|localhost|\[::1\]):\d+/g, '$1:<port>'],
  [/\b[0-9a-f]{16,}\b/gi, '<hex>'],
  [/\b\d+(\.\d+)?\s?(ms|s|seconds?|milliseconds?)\b/g, '<time>'],
  // Which of these the system reports depends on the moment a peer went away.
  [
    /\b(Connection reset by peer|Connection refused|Broken pipe|End of file|Operation canceled|Connection timed out|stream truncated)\b/g,
    '<socket error>',
  ],
];

function normal(line) {
  let text = line;
  for (const [pattern, placeholder] of rules) text = text.replace(pattern, placeholder);
  return text;
}

function rawLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter((line) => line.length > 0);
}

function lines(path) {
  return rawLines(path)
    .filter((line) => !line.startsWith('#'))
    .map(normal);
}

function edgeOf(line) {
  return line.split('\t')[0];
}

function withoutCode(line) {
  const [edge, , ...message] = line.split('\t');
  return [edge, '', ...message].join('\t');
}

const header = rawLines(goldenPath).find((line) => line.startsWith('# edges:'));
const guarded = new Set(header ? header.slice('# edges:'.length).trim().split(/\s+/) : []);
const golden = new Set(lines(goldenPath));
const sent = [...new Set(lines(logPath))];

if (update) {
  for (const line of sent) {
    if (only.length > 0 && !only.includes(edgeOf(line))) continue;
    golden.add(line);
    guarded.add(edgeOf(line));
  }
  const sorted = [...golden].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const edges = [...guarded].sort().join(' ');
  writeFileSync(goldenPath, [`# edges: ${edges}`, ...sorted].map((line) => `${line}\n`).join(''));
  console.log(`${sorted.length} texts of ${edges} in ${goldenPath}`);
  process.exit(0);
}

const unguarded = sent.filter((line) => !guarded.has(edgeOf(line)));
if (unguarded.length > 0) {
  const edges = [...new Set(unguarded.map(edgeOf))].sort().join(', ');
  console.log(`${unguarded.length} error texts of edges the golden does not guard yet (${edges})`);
}
const unknown = sent.filter(
  (line) => guarded.has(edgeOf(line)) && !golden.has(line) && !golden.has(withoutCode(line)),
);
if (unknown.length > 0) {
  console.error(`${unknown.length} error texts sent that the golden does not hold (new or changed):`);
  for (const line of unknown.sort()) console.error(`  ${JSON.stringify(line)}`);
  process.exit(1);
}
console.log(`${sent.length - unguarded.length} error texts of guarded edges sent, all in the golden`);
