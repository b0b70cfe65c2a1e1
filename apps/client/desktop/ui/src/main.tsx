import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/fonts';
import './styles/main.css';
import { App } from './app/App';
import { RootErrorBoundary } from './app/RootErrorBoundary';
import { initAnalytics, startAppLifecycleEvents } from './services/analytics/telemetry';
import { authStore } from './services/auth/authStore';
import { startSessionEvents } from './services/auth/sessionEvents';
import { setChatImportStarter } from './services/auth/useAuth';
import { chatSync } from './services/chat/chatSync';
import { getContextModeStore } from './services/chat/contextReview';
import { RetrievalWarmupProvider } from './services/retrieval/RetrievalWarmup';
import { useModelStore } from './stores/modelStore';
import { ThemeProvider } from './theme/ThemeProvider';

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
