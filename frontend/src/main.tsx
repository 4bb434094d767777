// The page's start: the window frame first, then the application content inside its body and
// the application root on it.
import { render } from 'solid-js/web';
import { ApplicationRoot } from './app/root';
import { buildWindowFrame } from './frame/frame';
import { shell } from './shell';

function start(): void {
  const app = document.getElementById('app');
  if (!app) return;
  const { body } = buildWindowFrame(app, shell());
  const content = document.createElement('div');
  content.className = 'qz-application-content';
  body.append(content);
  render(() => <ApplicationRoot />, content);
}

start();
