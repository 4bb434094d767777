// The page's own wiring: the client factory over this page's shell bridge and core module.
import { coreAccess, type CoreModule } from '../agent/core';
import { loadCoreModule } from '../app/modules';
import { page } from '../app/page';
import { shell } from '../shell';
import { ComputerConnector } from './connector';
import { createClientFactory, type ClientFactory } from './factory';

let factory: ClientFactory | undefined;

export function createDesktopAgentClient(address: string, local = false, profileId?: string) {
  factory ??= createClientFactory({
    shell: shell(),
    loadCore: async () => coreAccess((await loadCoreModule()) as CoreModule),
  });
  return factory(address, local, profileId);
}

// One per Connections page.
export function createComputerConnector(): ComputerConnector {
  return new ComputerConnector(shell(), createDesktopAgentClient, page);
}

export { ComputerConnector } from './connector';
export { ShellSocket } from './shellSocket';
