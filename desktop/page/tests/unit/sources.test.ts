// @vitest-environment node
// Remote text reaches the page through text nodes only: markup is parsed nowhere but in the
// Markdown module, which sanitises what it renders.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, it } from 'vitest';

const root = join(__dirname, '..', '..', 'src');
const MARKUP_SINKS = /\b(innerHTML|outerHTML|insertAdjacentHTML|createContextualFragment|DOMParser)\b|\bdocument\.write\(|\binnerHTML\s*=|\bsrcdoc\b/;

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

it('parses markup only in the Markdown module', () => {
  const offenders = sources(root)
    .filter((path) => !/(^|\/)markdown\.tsx?$/.test(relative(root, path)))
    .filter((path) => MARKUP_SINKS.test(readFileSync(path, 'utf8')) || /\binnerHTML=/.test(readFileSync(path, 'utf8')))
    .map((path) => relative(root, path));
  expect(offenders).toEqual([]);
});
