import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { RootErrorBoundary } from './RootErrorBoundary';

let fail = true;
function Fragile() {
  const [label] = useState('working page');
  if (fail) throw new Error('cannot read the node');
  return <p>{label}</p>;
}

describe('root error boundary', () => {
  it('shows the error with a way back instead of an empty window, and logs it', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fail = true;
    render(
      <RootErrorBoundary>
        <Fragile />
      </RootErrorBoundary>,
    );
    expect(screen.getByRole('alert').textContent).toContain('Something went wrong');
    expect(screen.getByText('cannot read the node')).toBeTruthy();
    expect(error.mock.calls.some(([first]) => first === '[App] Render error:')).toBe(true);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.getByText('working page')).toBeTruthy();
    error.mockRestore();
  });
});
