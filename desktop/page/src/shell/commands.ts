// Every shell command the page calls, so that a misspelt name fails the type check.
export const PAGE_COMMANDS = [
  'desktop_agent_start',
  'desktop_computers_resolve',
  'desktop_computers_list',
  'desktop_account_computers',
  'desktop_computers_save',
  'desktop_socket_open',
  'desktop_socket_send',
  'desktop_socket_close',
  'desktop_agent_http_request',
  'desktop_agent_http_cancel',
  'desktop_window_title',
  'desktop_window_state',
  'desktop_account_restore',
  'desktop_account_sign_in',
  'desktop_account_cancel',
  'desktop_account_sign_out',
  'desktop_open_authentication_url',
  'desktop_check_for_updates',
  'desktop_update_readiness',
  'desktop_prepare_update',
  'desktop_download_update',
  'desktop_install_update',
  'desktop_pairing_start',
  'desktop_pairing_status',
  'desktop_pairing_decide',
  'desktop_pairing_cancel',
  'desktop_access_owner_requests',
  'desktop_access_decide',
  'desktop_access_saved_requests',
  'desktop_local_access_context',
  'desktop_access_status',
  'desktop_access_request',
  'desktop_access_cancel',
  'desktop_access_keep',
  'desktop_access_devices',
  'desktop_local_access_devices',
  'desktop_access_revoke',
  'desktop_local_access_revoke',
  'desktop_present_attachment',
  'desktop_cancel_attachment_presentation',
  'desktop_read_dropped_files',
  'desktop_read_clipboard',
  // This computer's Agent, from the recovery commands of its failed or stopped state.
  'desktop_agent_restart',
  'desktop_agent_stop',
] as const;

export type PageCommand = (typeof PAGE_COMMANDS)[number];

// The shell's window operations on the window that hosts the page.
export const WINDOW_COMMANDS = {
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  close: 'plugin:window|close',
  startDragging: 'plugin:window|start_dragging',
  scaleFactor: 'plugin:window|scale_factor',
} as const;

// The shell's notifications about that window, delivered as events.
export const WINDOW_EVENTS = {
  resized: 'desktop-window-resized',
  focusChanged: 'desktop-window-focus-changed',
  dragDrop: 'desktop-window-drag-drop',
} as const;

export const ACCOUNT_CHANGED_EVENT = 'desktop-account-changed';

export type ShellCommand = PageCommand | (typeof WINDOW_COMMANDS)[keyof typeof WINDOW_COMMANDS];
