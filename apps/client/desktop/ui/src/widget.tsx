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
      {/* The widget's one landmark, named by its heading (read, not shown). */}
      <main data-testid="widget-root" aria-labelledby="widget-heading">
        <h1 id="widget-heading" className="sr-only">
          Kestrin widget
        </h1>
        <Widget />
      </main>
    </RootErrorBoundary>
  </StrictMode>,
);
