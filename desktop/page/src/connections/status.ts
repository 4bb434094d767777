// The status line of one computer row, in its order of precedence.
import type { ComputerRow, ConnectionsSnapshot } from '../wasm/connections';

export function rowStatus(row: ComputerRow, snapshot: ConnectionsSnapshot): string {
  const profile = row.profile_id;
  if (profile !== undefined && snapshot.connecting_profile_id === profile) return 'Connecting…';
  if (profile !== undefined && snapshot.active_profile_id === profile) {
    return snapshot.reconnecting ? 'Reconnecting…' : 'Active';
  }
  if (profile === undefined) return 'Access required';
  if (row.online === false) return 'Offline';
  if (row.online === true) return 'Online';
  return row.is_local ? 'Not connected' : 'Saved';
}
