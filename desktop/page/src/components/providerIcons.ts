// The coding agents' marks on the Coding agents page: a small drawn glyph for each agent the page
// knows by id, the sparkles line icon for any other. Built as SVG elements, drawn in the current
// text colour and sized by their container, like the line icons.
import { icon } from './icons';

type Shape = [tag: string, attributes: Record<string, string>];

const SVG = 'http://www.w3.org/2000/svg';

// A knot of three interlocking loops.
const KNOT: Shape[] = [
  ['path', { d: 'M12 3.5 19.4 7.75v8.5L12 20.5l-7.4-4.25v-8.5Z' }],
  ['path', { d: 'M12 8.2 15.3 10.1v3.8L12 15.8l-3.3-1.9v-3.8Z' }],
  ['path', { d: 'M12 3.5v4.7M19.4 16.25l-4.1-2.35M4.6 16.25l4.1-2.35' }],
];
// A burst of eight rays.
const BURST: Shape[] = [
  ['path', { d: 'M12 3v5.5M12 15.5V21M3 12h5.5M15.5 12H21M5.6 5.6l3.9 3.9M14.5 14.5l3.9 3.9M18.4 5.6l-3.9 3.9M9.5 14.5l-3.9 3.9' }],
];
// A cube seen from a corner, one face filled.
const CUBE: Shape[] = [
  ['path', { d: 'M12 3 20 7.5v9L12 21l-8-4.5v-9Z' }],
  ['path', { d: 'M4 7.5 12 12l8-4.5M12 12v9' }],
  ['path', { d: 'M12 12 20 7.5v9L12 21Z', fill: 'currentColor', 'fill-opacity': '0.35' }],
];

const MARKS: Record<string, Shape[]> = {
  codex: KNOT,
  'claude-code': BURST,
  claude: BURST,
  cursor: CUBE,
};

export function providerIcon(id: string): SVGSVGElement {
  const mark = MARKS[id];
  if (!mark) return icon('sparkles');
  const svg = document.createElementNS(SVG, 'svg');
  const attributes: Record<string, string> = {
    viewBox: '0 0 24 24',
    width: '100%',
    height: '100%',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '1.8',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
    class: `qz-icon qz-provider-mark qz-provider-mark--${id}`,
  };
  for (const [key, value] of Object.entries(attributes)) svg.setAttribute(key, value);
  for (const [tag, shape] of mark) {
    const child = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(shape)) child.setAttribute(key, value);
    svg.append(child);
  }
  return svg;
}
