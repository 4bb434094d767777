// The page's line icons, built as SVG elements (never parsed from markup), drawn in the current
// text colour and sized by their containers.
import {
  Brain,
  ChevronDown,
  ChevronRight,
  Ellipsis,
  Folder,
  FolderPlus,
  Menu,
  MessageSquareWarning,
  Paperclip,
  Search,
  Send,
  Shield,
  Sparkles,
  Trash2,
  Upload,
  X,
  type IconNode,
} from 'lucide';

const ICONS = {
  brain: Brain,
  'chevron-down': ChevronDown,
  'chevron-right': ChevronRight,
  ellipsis: Ellipsis,
  folder: Folder,
  'folder-plus': FolderPlus,
  menu: Menu,
  'message-square-warning': MessageSquareWarning,
  paperclip: Paperclip,
  search: Search,
  send: Send,
  shield: Shield,
  sparkles: Sparkles,
  'trash-2': Trash2,
  upload: Upload,
  x: X,
} satisfies Record<string, IconNode>;

export type IconName = keyof typeof ICONS;

const SVG = 'http://www.w3.org/2000/svg';

export function icon(name: IconName): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  const attributes: Record<string, string> = {
    viewBox: '0 0 24 24',
    width: '100%',
    height: '100%',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
    class: `qz-icon qz-icon--${name}`,
  };
  for (const [key, value] of Object.entries(attributes)) svg.setAttribute(key, value);
  for (const [tag, shape] of ICONS[name]) {
    const child = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(shape)) {
      if (value !== undefined) child.setAttribute(key, String(value));
    }
    svg.append(child);
  }
  return svg;
}

export const ICON_NAMES = Object.keys(ICONS) as IconName[];
