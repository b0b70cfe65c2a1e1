import { useState } from 'react';
import { RouterProvider, createBrowserRouter, createMemoryRouter } from 'react-router';
import { isDesktop } from '../bridge/native';
import { routes } from './routes';

// Inside the desktop shell the web view's address never changes: the router
// keeps its history in memory and every load starts at "/".
function createRouter() {
  return isDesktop() ? createMemoryRouter(routes, { initialEntries: ['/'] }) : createBrowserRouter(routes);
}

export function App() {
  const [router] = useState(createRouter);
  return <RouterProvider router={router} />;
}
