// The page's start: the window frame first, then the application content inside its body, the
// settings overlay beside it, and the application root with the welcome gate.
import { render } from 'solid-js/web';
import { loadClientModule } from './app/modules';
import { page } from './app/page';
import { ApplicationRoot } from './app/root';
import { createComputerConnector } from './connection';
import { buildWindowFrame } from './frame/frame';
import { createSettingsOverlay } from './settings/overlay';
import { ThemeModel } from './settings/theme_model';
import { UpdateController } from './settings/updates';
import { shell } from './shell';
import type { JsonArgs } from './shell/bridge';
import type { ShellCommand } from './shell/commands';
import { AccountBridge } from './welcome/account';
import { WelcomeGate } from './welcome/gate';

function start(): void {
  const app = document.getElementById('app');
  if (!app) return;
  const { body } = buildWindowFrame(app, shell());
  const content = document.createElement('div');
  content.className = 'qz-application-content';
  body.append(content);
  const settings = createSettingsOverlay(content, {
    load: loadClientModule,
    createTheme: (module, storage, dark) => new ThemeModel(module, storage, dark),
    feedbackEndpoint: import.meta.env.VITE_ORBIVEL_FEEDBACK_URL as string | undefined,
    createUpdates: (module, onChange) => new UpdateController(module, shell(), onChange),
  });
  const gate = new WelcomeGate(new AccountBridge(shell, page), loadClientModule, settings.accountChanged);
  render(
    () => (
      <ApplicationRoot
        gate={gate}
        settings={settings}
        connections={{
          load: loadClientModule,
          createConnector: createComputerConnector,
          invoke: (command, args) => shell().invoke(command as ShellCommand, args as JsonArgs),
          listen: (event, handler) => shell().listen(event, handler),
        }}
      />
    ),
    content,
  );
}

start();
