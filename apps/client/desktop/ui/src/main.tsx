import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/fonts';
import './styles/main.css';
import { App } from './app/App';
import { RootErrorBoundary } from './app/RootErrorBoundary';
import { initAnalytics, startAppLifecycleEvents } from './services/analytics/telemetry';
import { authStore, setChatImportStarter, startSessionEvents } from './features/auth';
import { chatSync, getContextModeStore, RetrievalWarmupProvider } from './features/chat';
import { useModelStore } from './features/models';
import { ThemeProvider } from './features/settings';

const loadedAt = Date.now();

initAnalytics();
startAppLifecycleEvents(loadedAt);

startSessionEvents(authStore);
setChatImportStarter(chatSync);
getContextModeStore();
setTimeout(() => void useModelStore.getState().fetchModels(), 100);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RootErrorBoundary>
      <ThemeProvider defaultTheme="light">
        <RetrievalWarmupProvider>
          <App />
        </RetrievalWarmupProvider>
      </ThemeProvider>
    </RootErrorBoundary>
  </StrictMode>,
);
