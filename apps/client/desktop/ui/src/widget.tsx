import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/fonts';
import './styles/widget.css';
import { RootErrorBoundary } from './app/RootErrorBoundary';
import { Widget } from './features/widget';

// The floating widget's page. It shares nothing with the main window but the
// native program's commands and events.
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RootErrorBoundary>
      <div data-testid="widget-root">
        <Widget />
      </div>
    </RootErrorBoundary>
  </StrictMode>,
);
