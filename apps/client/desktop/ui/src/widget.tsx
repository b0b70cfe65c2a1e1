import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/widget.css';
import { RootErrorBoundary } from './app/RootErrorBoundary';

// The floating widget's page. It shares nothing with the main window but the
// native program's commands and events; its interface mounts here.
function WidgetRoot() {
  return <div data-testid="widget-root" className="h-10 w-[280px] bg-transparent" />;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RootErrorBoundary>
      <WidgetRoot />
    </RootErrorBoundary>
  </StrictMode>,
);
