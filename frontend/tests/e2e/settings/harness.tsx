// The settings overlay as the page mounts it, with what a build and the workbench would give it
// named by the test instead: the feedback service's address and the page's context for a report
// (window.__FEEDBACK).
import { loadClientModule } from '../../../src/app/modules';
import { createSettingsOverlay } from '../../../src/settings/overlay';
import { ThemeModel } from '../../../src/settings/theme_model';

interface Given {
  endpoint?: string;
  context?: unknown;
}

const given = (window as unknown as { __FEEDBACK?: Given }).__FEEDBACK ?? {};
const content = document.createElement('div');
content.className = 'qz-application-content';
document.getElementById('app')?.append(content);
const settings = createSettingsOverlay(content, {
  load: loadClientModule,
  createTheme: (module, storage, dark) => new ThemeModel(module, storage, dark),
  feedbackEndpoint: given.endpoint,
});
settings.feedbackContextChanged(() => given.context);
