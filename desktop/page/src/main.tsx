// The page's start: the window frame first, then the application content inside its body, the
// settings overlay beside it, and the application root with the welcome gate.
import { render } from 'solid-js/web';
import { loadClientModule } from './app/modules';
import { page } from './app/page';
import { ApplicationRoot, preloadSignedIn } from './app/root';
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
  // The welcome comes first: what the overlay builds on the client module (the theme, updates,
  // coding agents) waits until the gate has started and then for a task of its own, so the
  // welcome is enabled, and an input on it as it becomes so handled, before that work.
  let welcomeStarted = () => {};
  const welcomeFirst = new Promise<void>((settle) => {
    welcomeStarted = settle;
  });
  const settings = createSettingsOverlay(content, {
    load: () => welcomeFirst.then(loadClientModule),
    createTheme: (module, storage, dark) => new ThemeModel(module, storage, dark),
    feedbackEndpoint: import.meta.env.VITE_ORBIVEL_FEEDBACK_URL as string | undefined,
    createUpdates: (module, onChange) => new UpdateController(module, shell(), onChange),
  });
  const gate = new WelcomeGate(new AccountBridge(shell, page), loadClientModule, settings.accountChanged);
  // A task later, so that the welcome's own continuation runs first: the overlay's work, and the
  // script of what lies behind the welcome.
  void gate.started.then(() =>
    setTimeout(() => {
      welcomeStarted();
      preloadSignedIn();
    }, 0),
  );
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
