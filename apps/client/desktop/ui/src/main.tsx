import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/main.css';
import { App } from './app/App';
import { initAnalytics, startAppLifecycleEvents } from './services/analytics/telemetry';
import { authStore } from './services/auth/authStore';
import { startSessionEvents } from './services/auth/sessionEvents';
import { useModelStore } from './stores/modelStore';
import { ThemeProvider } from './theme/ThemeProvider';

const loadedAt = Date.now();

initAnalytics();
startAppLifecycleEvents(loadedAt);

startSessionEvents(authStore);
setTimeout(() => void useModelStore.getState().fetchModels(), 100);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider defaultTheme="light">
      <App />
    </ThemeProvider>
  </StrictMode>,
);
