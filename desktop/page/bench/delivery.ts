// Durable events delivered to one focused session through the whole client path (socket, control
// reply check, the real core module's manager, the ingestor, the acknowledgement), beside the
// same frames through the bare manager in the same run. Time per event should stay flat from
// 1,000 to 10,000 events.
// Usage: ORBIVEL_WASM_DIR=<folder with orbivel_core.* and orbivel_testkit.*> \
//        node node_modules/vite-node/vite-node.mjs bench/delivery.ts [rounds]
import type { AgentSocket } from '../src/agent/client';
import { coreAccess } from '../src/agent/core';
import { DesktopAgentClient } from '../src/agent/desktop';
import { RequestPorts } from '../src/agent/ports';
import { loadCore, loadTestkit } from '../tests/agent/modules';

const rounds = Number(process.argv[2] ?? 5);
const core = await loadCore();
const kit = await loadTestkit();
const token = `qzl1.${'e'.repeat(64)}`;
const welcome = kit.envelope({ Welcome: { protocol_major: 3, protocol_minor: 1, capabilities: [] } });

function eventFrames(count: number): ArrayBuffer[] {
  const frames: ArrayBuffer[] = [];
  for (let seq = 1; seq <= count; seq += 1) {
    const payload = JSON.stringify({
      id: `item-${seq}`,
      kind: 'message',
      status: 'completed',
      presentation: { title: 'Assistant' },
      body: { text: 'The parser now reads the header before the body, so a truncated frame is refused early.' },
    });
    const frame = kit.envelope({
      Event: { seq, event_id: `s1:${seq}`, kind: 'harness.item', command_id: 'cmd-1', payload, session_id: 's1' },
    });
    frames.push(frame.slice().buffer);
  }
  return frames;
}

function resume(subscription: string): ArrayBuffer {
  return kit
    .envelope({
      Subscribed: {
        subscription_id: subscription,
        content: { SessionResume: { body: { Delta: { cursor: 0, events: [] } } } },
        role: 'controller',
      },
    })
    .slice().buffer;
}

class BenchSocket implements AgentSocket {
  binaryType = 'arraybuffer';
  onopen: AgentSocket['onopen'] = null;
  onerror: AgentSocket['onerror'] = null;
  onclose: AgentSocket['onclose'] = null;
  onmessage: AgentSocket['onmessage'] = null;
  last: Uint8Array | undefined;
  send(data: Uint8Array) {
    this.last = data;
  }
  close() {}
}

async function throughClient(frames: ArrayBuffer[]): Promise<number> {
  const ports = new RequestPorts(async () => coreAccess(core));
  let socket!: BenchSocket;
  const client = new DesktopAgentClient({
    initWasm: ports.initWasm,
    controlReply: ports.controlReply,
    createSocket: () => ports.wrap((socket = new BenchSocket())),
    agentAddress: 'localhost:1',
    ports,
  });
  client.onEvent(ports.receiveEvent);
  const done = client.connect(token, 'desktop-bench');
  while (!socket) await Promise.resolve();
  socket.onopen?.();
  while (!socket.last) await Promise.resolve();
  socket.onmessage?.({ data: welcome.slice().buffer });
  await done;
  let kept = 0;
  client.setTranscriptIngestor(() => {
    kept += 1;
    return true;
  });
  client.focus('s1');
  const subscription = JSON.stringify(kit.read(socket.last!).body).match(/"subscription_id":"([^"]+)"/)![1]!;
  socket.onmessage?.({ data: resume(subscription) });
  const start = performance.now();
  for (const data of frames) socket.onmessage?.({ data });
  const elapsed = performance.now() - start;
  if (kept !== frames.length) throw new Error(`delivered ${kept} of ${frames.length} events`);
  client.close();
  return elapsed;
}

// The baseline: the module's own work for the same frames, with no client around it.
function throughManager(frames: ArrayBuffer[]): number {
  const manager = coreAccess(core).createManager('desktop-bench', token);
  manager.on_envelope(welcome);
  const subscribe = kit.read(manager.focus('s1', 0)).body;
  const subscription = JSON.stringify(subscribe).match(/"subscription_id":"([^"]+)"/)![1]!;
  manager.on_envelope(new Uint8Array(resume(subscription)));
  const start = performance.now();
  for (const data of frames) {
    const event = manager.on_envelope(new Uint8Array(data));
    manager.ack_event('s1', event.seq as number);
  }
  const elapsed = performance.now() - start;
  manager.free();
  return elapsed;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

// One pass of the largest size first, so that the engine's warm-up is not in the first row.
{
  const warm = eventFrames(10_000);
  await throughClient(warm);
  throughManager(warm);
}
const rows: Array<{ events: number; client: number; manager: number }> = [];
for (const count of [1_000, 2_000, 5_000, 10_000]) {
  const frames = eventFrames(count);
  await throughClient(frames);
  const client: number[] = [];
  const manager: number[] = [];
  for (let round = 0; round < rounds; round += 1) {
    client.push(await throughClient(frames));
    manager.push(throughManager(frames));
  }
  rows.push({ events: count, client: median(client), manager: median(manager) });
}

console.log('events   client µs/event   manager µs/event   client/manager');
for (const row of rows) {
  const perClient = (row.client * 1000) / row.events;
  const perManager = (row.manager * 1000) / row.events;
  console.log(
    `${String(row.events).padStart(6)}   ${perClient.toFixed(2).padStart(15)}   ` +
      `${perManager.toFixed(2).padStart(16)}   ${(perClient / perManager).toFixed(2).padStart(14)}`,
  );
}
const first = rows[0]!;
const last = rows[rows.length - 1]!;
console.log(
  `time per event at 10k / at 1k: client ${((last.client / last.events) / (first.client / first.events)).toFixed(2)}, ` +
    `manager ${((last.manager / last.events) / (first.manager / first.events)).toFixed(2)}`,
);
