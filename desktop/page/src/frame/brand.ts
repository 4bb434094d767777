// The brand mark: a ring with a body in orbit, drawn in the current grey.
const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40">' +
  '<circle cx="20" cy="20" r="11" fill="none" stroke="#6b6b6b" stroke-width="3"/>' +
  '<circle cx="31" cy="11" r="4" fill="#3a3a3a"/></svg>';

export const BRAND_MARK = `data:image/svg+xml,${encodeURIComponent(svg)}`;
