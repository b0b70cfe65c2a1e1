import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AnalyticsClient } from '../../services/analytics/analyticsClient';
import { setAnalyticsClient } from '../../services/analytics/telemetry';
import { useDraftAttachments, useWebContext } from './session/chatSwitches';
import { captureConsole, installFakeNative, type FakeNative } from '../../test/helpers';
import { chipName, extensionBadge, formatSize } from './attachmentFormat';
import { useAttachmentViewers } from './attachmentViewers';
import { AttachmentBody } from './AttachmentViewer';
import { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE } from './fileDrop';
import { Follower, type ScrollView } from './followStream';
import { ATTACH_FILTERS, AUTO_HIDE_MS, PromptInput, type PromptInputProps } from './PromptInput';
import { menuPosition, SelectionMenu } from './SelectionMenu';
import { inlineParts, ThinkingPanel } from './ThinkingPanel';

let events: Array<[string, Record<string, unknown> | undefined]>;
let fake: FakeNative | undefined;

beforeEach(() => {
  events = [];
  setAnalyticsClient({ track: async (name: string, props?: Record<string, unknown>) => void events.push([name, props]) } as unknown as AnalyticsClient);
  useDraftAttachments.getState().clearDraftAttachments();
  useWebContext.getState().setEnabled(false);
});
afterEach(() => {
  setAnalyticsClient(null);
  useAttachmentViewers.getState().closeViewer();
  useAttachmentViewers.getState().closePreview();
  fake?.remove();
  fake = undefined;
  vi.useRealTimers();
});

function record(id: string, name: string, sizeBytes: number, fileType = 'text') {
  return { id, originalFilename: name, mimeType: 'text/plain', sizeBytes, fileType };
}

function renderInput(overrides: Partial<PromptInputProps> = {}) {
  const props: PromptInputProps = {
    isStreaming: false,
    isOnline: true,
    reviewShown: false,
    reviewPrompt: null,
    reviewChunkCount: 0,
    onSubmit: vi.fn(async () => ({})),
    onApprove: vi.fn(async () => undefined),
    onAbort: vi.fn(),
    onActivity: vi.fn(),
    ...overrides,
  };
  const view = render(<PromptInput {...props} />);
  const prompt = screen.getByLabelText('Prompt') as HTMLTextAreaElement;
  const isOpen = () => screen.getByTestId('prompt-input').dataset.open === 'true';
  return { ...view, props, prompt, isOpen, rerenderWith: (next: Partial<PromptInputProps>) => view.rerender(<PromptInput {...props} {...next} />) };
}

describe('attachment sizes and names', () => {
  it.each([
    [999, '999 B'],
    [0, '0 B'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [3584, '3.5 KB'],
    [12 * 1024 + 300, '12 KB'],
    // 9.96 KB is not shown as "10.0 KB".
    [10_199, '10 KB'],
    [Math.round(1.2 * 1024 * 1024), '1.2 MB'],
    [15 * 1024 * 1024, '15 MB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ['notes.md', 'notes.md', 'MD'],
    ['quarterly-financial-report.pdf', 'quarterly-fin....pdf', 'PDF'],
    ['Makefile', 'Makefile', ''],
  ])('%s is shown as %s with badge %s', (name, shown, badge) => {
    expect(chipName(name)).toBe(shown);
    expect(chipName(name).length).toBeLessThanOrEqual(20);
    expect(extensionBadge(name)).toBe(badge);
  });
});

describe('the prompt input', () => {
  it('typing a letter with no field focused opens the input with it, and the next keys land in the text area', () => {
    const { prompt, isOpen, props } = renderInput();
    expect(isOpen()).toBe(false);
    fireEvent.keyDown(document.body, { key: 'h' });
    expect(isOpen()).toBe(true);
    expect(prompt.value).toBe('h');
    expect(document.activeElement).toBe(prompt);
    // With the focus in the text area the page handler leaves keys alone.
    fireEvent.keyDown(prompt, { key: 'i' });
    expect(prompt.value).toBe('h');
    expect(props.onActivity).toHaveBeenCalled();
  });

  it.each([
    ['a key with Ctrl', { key: 'h', ctrlKey: true }],
    ['a named key', { key: 'ArrowDown' }],
  ])('%s does not open the input', (_name, init) => {
    const { isOpen } = renderInput();
    fireEvent.keyDown(document.body, init);
    expect(isOpen()).toBe(false);
  });

  it('keys typed into another field or pressed on a button stay there', () => {
    render(
      <>
        <input aria-label="Search" />
        <button type="button">Other</button>
      </>,
    );
    const { isOpen } = renderInput();
    fireEvent.keyDown(screen.getByLabelText('Search'), { key: 'x' });
    fireEvent.keyDown(screen.getByRole('button', { name: 'Other' }), { key: ' ' });
    expect(isOpen()).toBe(false);
  });

  it('Enter sends the trimmed text; the input closes when the answer is done; Enter on an empty input or Shift+Enter sends nothing', async () => {
    let finish: () => void = () => undefined;
    const { prompt, props, isOpen } = renderInput({ onSubmit: vi.fn(() => new Promise<object>((resolve) => (finish = () => resolve({})))) });
    fireEvent.focus(prompt);
    fireEvent.keyDown(prompt, { key: 'Enter' });
    fireEvent.change(prompt, { target: { value: '  two\nlines ' } });
    fireEvent.keyDown(prompt, { key: 'Enter', shiftKey: true });
    expect(props.onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(prompt, { key: 'Enter' });
    await waitFor(() => expect(props.onSubmit).toHaveBeenCalledWith('two\nlines'));
    expect(props.onSubmit).toHaveBeenCalledTimes(1);
    expect(prompt.value).toBe('');
    // Open while the answer comes (its Stop button is there); closed after.
    expect(isOpen()).toBe(true);
    expect(screen.getByRole('button', { name: 'Preparing...' })).toBeTruthy();
    await act(async () => finish());
    expect(isOpen()).toBe(false);
  });

  it('opened from the strip and left empty it closes after 15 s; one typed character keeps it open', () => {
    vi.useFakeTimers();
    const { prompt, isOpen } = renderInput();
    fireEvent.mouseEnter(screen.getByTestId('prompt-strip'));
    expect(isOpen()).toBe(true);
    expect(document.activeElement).not.toBe(prompt);
    act(() => vi.advanceTimersByTime(AUTO_HIDE_MS - 1));
    expect(isOpen()).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(isOpen()).toBe(false);

    fireEvent.mouseEnter(screen.getByTestId('prompt-strip'));
    fireEvent.change(prompt, { target: { value: 'k' } });
    act(() => vi.advanceTimersByTime(AUTO_HIDE_MS * 2));
    expect(isOpen()).toBe(true);
    // Emptied again, the countdown starts over.
    fireEvent.change(prompt, { target: { value: '' } });
    act(() => vi.advanceTimersByTime(AUTO_HIDE_MS));
    expect(isOpen()).toBe(false);
  });

  it('a submission that starts a review keeps the text; Enter on the emptied input approves the held prompt', async () => {
    const { prompt, props, isOpen, rerenderWith } = renderInput({ onSubmit: vi.fn(async () => ({ contextReview: true })) });
    fireEvent.change(prompt, { target: { value: 'When do we launch?' } });
    fireEvent.keyDown(prompt, { key: 'Enter' });
    await waitFor(() => expect(prompt.value).toBe('When do we launch?'));
    rerenderWith({ onSubmit: props.onSubmit, reviewShown: true, reviewPrompt: 'When do we launch?', reviewChunkCount: 2, reviewPanel: <p>panel</p> });
    expect(isOpen()).toBe(true);
    expect(screen.getByText('panel')).toBeTruthy();
    expect(document.activeElement).toBe(prompt);
    fireEvent.change(prompt, { target: { value: '' } });
    fireEvent.keyDown(prompt, { key: 'Enter' });
    await waitFor(() => expect(props.onApprove).toHaveBeenCalledWith('When do we launch?'));
    expect(props.onSubmit).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(events).toContainEqual(['Context Approved', { chunk_count: 2, ruleset_count: 0 }]));
  });

  it('a prompt that was not sent comes back into the input', async () => {
    const { prompt, isOpen } = renderInput({ onSubmit: vi.fn(async () => ({ notSent: true })) });
    fireEvent.change(prompt, { target: { value: 'keep me' } });
    fireEvent.keyDown(prompt, { key: 'Enter' });
    await waitFor(() => expect(prompt.value).toBe('keep me'));
    expect(isOpen()).toBe(true);
  });

  it.each([
    ['a stream runs', { isStreaming: true }, 'Stop generating'],
    ['offline', { isOnline: false }, 'Send'],
  ])('while %s the text area takes no text, keeps the focus and shows Processing...', (_name, state, button) => {
    const { prompt, props } = renderInput(state);
    prompt.focus();
    expect(prompt.readOnly).toBe(true);
    expect(prompt.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(prompt);
    expect(prompt.placeholder).toBe('Processing...');
    fireEvent.click(screen.getByRole('button', { name: button }));
    if (button === 'Stop generating') expect(props.onAbort).toHaveBeenCalledTimes(1);
    else expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('the toolbar: Web switches the web context, Offline shows while offline', () => {
    const { rerenderWith } = renderInput();
    const web = screen.getByRole('button', { name: 'Web' });
    expect(web.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(web);
    expect(useWebContext.getState().enabled).toBe(true);
    expect(web.getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByText('Offline')).toBeNull();
    rerenderWith({ isOnline: false });
    expect(screen.getByText('Offline')).toBeTruthy();
  });
});

describe('attachments of the next prompt', () => {
  it('Attach opens the dialog once with the filters; the chosen file becomes a chip with its size', async () => {
    let answer: (path: string | null) => void = () => undefined;
    const added: string[] = [];
    fake = installFakeNative({
      'plugin:dialog|open': () => new Promise((resolve) => (answer = resolve)),
      add_attachment_from_path: (args) => {
        added.push(args.filePath);
        return record('a1', 'report.pdf', 1536, 'pdf');
      },
    });
    renderInput();
    fireEvent.click(screen.getByRole('button', { name: 'Attach' }));
    fireEvent.click(screen.getByRole('button', { name: 'Attach' }));
    await waitFor(() => expect(fake!.calls.filter((c) => c.cmd === 'plugin:dialog|open')).toHaveLength(1));
    expect(fake.calls.find((c) => c.cmd === 'plugin:dialog|open')!.args).toEqual({ options: { multiple: false, filters: ATTACH_FILTERS } });
    answer('/home/ada/report.pdf');
    const chip = await screen.findByTestId('draft-chip');
    expect(added).toEqual(['/home/ada/report.pdf']);
    expect(within(chip).getByText('1.5 KB')).toBeTruthy();
    expect(within(chip).getByText('PDF')).toBeTruthy();
    // Closed without a choice, nothing is added.
    fireEvent.click(screen.getByRole('button', { name: 'Attach' }));
    await waitFor(() => expect(fake!.calls.filter((c) => c.cmd === 'plugin:dialog|open')).toHaveLength(2));
    answer(null);
    await act(async () => undefined);
    expect(added).toHaveLength(1);
  });

  it('dropped files become drafts once even when the drop comes twice; a failing path is logged and the others go on', async () => {
    const sizes: Record<string, number> = { '/d/a.txt': 999, '/d/b.txt': 10_240 };
    fake = installFakeNative({
      add_attachment_from_path: (args) => {
        const size = sizes[args.filePath];
        if (size === undefined) throw `Unsupported file type: ${args.filePath}`;
        return record(`id-${args.filePath}`, String(args.filePath).split('/').pop()!, size);
      },
    });
    const { isOpen } = renderInput();
    await waitFor(() => expect(fake!.listening(DRAG_DROP)).toBe(true));
    act(() => fake!.send(DRAG_ENTER, { paths: [] }));
    expect(isOpen()).toBe(true);
    expect(screen.getByTestId('prompt-input').querySelector('[data-dragging="true"]')).not.toBeNull();
    act(() => fake!.send(DRAG_LEAVE, null));
    expect(screen.getByTestId('prompt-input').querySelector('[data-dragging="true"]')).toBeNull();

    const log = await captureConsole(async () => {
      act(() => fake!.send(DRAG_DROP, { paths: ['/d/b.txt', '/d/bad.exe', '/d/a.txt'] }));
      act(() => fake!.send(DRAG_DROP, { paths: ['/d/a.txt', '/d/b.txt', '/d/bad.exe'] }));
      await waitFor(() => expect(screen.getAllByTestId('draft-chip')).toHaveLength(2));
    });
    expect(log).toContain('[CanvasInput] Duplicate drop event detected, skipping: /d/a.txt|/d/b.txt|/d/bad.exe');
    expect(log).toContain('[CanvasInput] Failed to process dropped file: /d/bad.exe Unsupported file type: /d/bad.exe');
    expect(fake.calls.filter((c) => c.cmd === 'add_attachment_from_path').map((c) => c.args.filePath)).toEqual(['/d/b.txt', '/d/bad.exe', '/d/a.txt']);
    expect(screen.getAllByTestId('draft-chip').map((chip) => chip.querySelector('[data-size]')!.textContent)).toEqual(['10 KB', '999 B']);
  });

  it('the cross removes a chip only when the program deleted the draft', async () => {
    let refuse = true;
    fake = installFakeNative({
      delete_draft_attachment: () => {
        if (refuse) throw 'Attachment is in use';
        return null;
      },
    });
    useDraftAttachments.getState().addDraftAttachment(record('a1', 'notes.md', 20));
    renderInput();
    const log = await captureConsole(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Remove notes.md' }));
      await waitFor(() => expect(fake!.calls.some((c) => c.cmd === 'delete_draft_attachment')).toBe(true));
      await act(async () => undefined);
    });
    expect(log).toContain('[CanvasInput] Failed to delete draft attachment: Attachment is in use');
    expect(screen.getAllByTestId('draft-chip')).toHaveLength(1);
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Remove notes.md' }));
    await waitFor(() => expect(screen.queryAllByTestId('draft-chip')).toHaveLength(0));
  });

  it('a chip opens the preview modal with the content; Escape closes it', async () => {
    fake = installFakeNative({
      get_attachment_content: () => ({ meta: record('a1', 'notes.md', 7), data: btoa('# Notes') }),
    });
    useDraftAttachments.getState().addDraftAttachment(record('a1', 'notes.md', 7));
    renderInput();
    fireEvent.keyDown(screen.getByRole('button', { name: 'Preview notes.md' }), { key: 'Enter' });
    await waitFor(() => expect(useAttachmentViewers.getState().isPreviewOpen).toBe(true));
    expect(useAttachmentViewers.getState().previewingAttachment?.meta.originalFilename).toBe('notes.md');
    expect(events.map(([name]) => name)).toEqual(['Attachment Previewed', 'Attachment Preview Modal Opened']);
  });
});

describe('what an opened attachment shows', () => {
  const content = (fileType: string, name: string, mimeType = 'application/octet-stream', text = 'PK') => ({
    meta: { id: 'x', originalFilename: name, mimeType, sizeBytes: text.length, fileType },
    data: Buffer.from(text).toString('base64'),
  });

  it.each([
    ['word', 'plan.docx', ['Word Document', 'Preview not available', 'plan.docx', 'Download File']],
    ['excel', 'sheet.xlsx', ['Excel Spreadsheet', 'Preview not available', 'sheet.xlsx', 'Download File']],
    ['powerpoint', 'deck.pptx', ['PowerPoint Presentation', 'Preview not available', 'deck.pptx', 'Download File']],
    ['unknown', 'tool.bin', ['File Preview', 'Preview not available for this file type', 'tool.bin', 'Download File']],
  ])('a %s file shows its name and a download', (fileType, name, texts) => {
    render(<AttachmentBody content={content(fileType, name)} />);
    for (const text of texts) expect(screen.getByText(text, { exact: true, selector: 'p, button' })).toBeTruthy();
  });

  it('text is shown as text, never as markup', () => {
    render(<AttachmentBody content={content('code', 'page.html', 'text/html', '<img src=x onerror=alert(1)>é')} />);
    expect(screen.getByTestId('attachment-text').textContent).toBe('<img src=x onerror=alert(1)>\u00e9');
    expect(document.querySelector('img')).toBeNull();
  });

  it('a picture and a PDF are shown from their own bytes', () => {
    const { container } = render(
      <>
        <AttachmentBody content={content('image', 'shot.png', 'image/png')} />
        <AttachmentBody content={content('pdf', 'doc.pdf', 'text/html')} />
      </>,
    );
    expect(container.querySelector('img')!.getAttribute('src')).toBe(`data:image/png;base64,${btoa('PK')}`);
    expect(container.querySelector('iframe')!.getAttribute('src')).toBe(`data:application/pdf;base64,${btoa('PK')}`);
  });

  it('a failed load leaves the viewer closed', async () => {
    fake = installFakeNative({ get_attachment_content: () => Promise.reject('Invalid attachment ID: gone') });
    const log = await captureConsole(() => useAttachmentViewers.getState().openViewer('gone'));
    expect(log).toContain('[AttachmentViewer] Failed to load attachment: gone Invalid attachment ID: gone');
    expect(useAttachmentViewers.getState().isViewerOpen).toBe(false);
  });
});

describe('selected answer text', () => {
  it.each([
    [400, 300, 1200, { left: 330, top: 250 }],
    [20, 300, 1200, { left: 8, top: 250 }],
    [1190, 300, 1200, { left: 1050, top: 250 }],
    [400, 55, 1200, { left: 330, top: 70 }],
    [400, 56, 1200, { left: 330, top: 6 }],
  ])('a release at (%i, %i) in a window %i wide puts the menu at %o', (x, y, width, at) => {
    expect(menuPosition(x, y, width)).toEqual(at);
  });

  function selectText(node: Node, start: number, end: number) {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    selection.addRange(range);
  }

  function Page() {
    const ref = { current: null as HTMLElement | null };
    return (
      <>
        <div ref={(node) => void (ref.current = node)}>
          <p data-testid="answer">The launch is on Friday</p>
        </div>
        <p data-testid="outside">Sidebar text</p>
        <SelectionMenu container={ref} />
        <PromptInput
          isStreaming={false}
          isOnline
          reviewShown={false}
          reviewPrompt={null}
          reviewChunkCount={0}
          onSubmit={vi.fn(async () => ({}))}
          onApprove={vi.fn()}
          onAbort={vi.fn()}
        />
      </>
    );
  }

  it('one character or text outside the canvas shows no menu; Explain fills the input without sending', () => {
    render(<Page />);
    const answer = screen.getByTestId('answer').firstChild!;
    selectText(answer, 4, 5);
    fireEvent.mouseUp(document.body, { clientX: 100, clientY: 200 });
    expect(screen.queryByRole('menu')).toBeNull();
    selectText(screen.getByTestId('outside').firstChild!, 0, 7);
    fireEvent.mouseUp(document.body, { clientX: 100, clientY: 200 });
    expect(screen.queryByRole('menu')).toBeNull();

    selectText(answer, 4, 10);
    fireEvent.mouseUp(document.body, { clientX: 100, clientY: 200 });
    fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: 'Explain' }));
    const prompt = screen.getByLabelText('Prompt') as HTMLTextAreaElement;
    expect(prompt.value).toBe('Explain this further: launch');
    expect(document.activeElement).toBe(prompt);
    expect(screen.getByTestId('prompt-input').dataset.open).toBe('true');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(window.getSelection()!.toString()).toBe('');
    expect(events).toContainEqual(['Text Selected Explain', { text_length: 6 }]);
  });
});

describe('thinking steps', () => {
  it.each([
    ['plain text', [{ kind: 'text', text: 'plain text' }]],
    [
      '**Reading** the *notes* in `a.md`',
      [
        { kind: 'bold', text: 'Reading' },
        { kind: 'text', text: ' the ' },
        { kind: 'italic', text: 'notes' },
        { kind: 'text', text: ' in ' },
        { kind: 'code', text: 'a.md' },
      ],
    ],
    ['2 * 3 * 4 and a lone **', [{ kind: 'text', text: '2 * 3 * 4 and a lone **' }]],
  ])('%s', (text, parts) => {
    expect(inlineParts(text)).toEqual(parts);
  });
});

describe('thinking steps', () => {
  it('draws a tool step marker as a named icon and leaves other steps as they are', () => {
    render(
      <ThinkingPanel
        streaming={false}
        steps={[
          { id: 'a', text: '🔧 Calling search...', timestamp: 0 },
          { id: 'b', text: '✅ search: 3 results', timestamp: 0 },
          { id: 'c', text: '❌ fetch failed', timestamp: 0 },
          { id: 'd', text: 'Reading 🔧 the **plan**', timestamp: 0 },
        ]}
      />,
    );
    const items = within(screen.getByTestId('thinking-panel')).getAllByRole('listitem');
    expect(items.map((item) => [within(item).queryByRole('img')?.getAttribute('aria-label') ?? null, item.textContent])).toEqual([
      ['Tool call', 'Calling search...'],
      ['Done', 'search: 3 results'],
      ['Failed', 'fetch failed'],
      [null, 'Reading 🔧 the plan'],
    ]);
  });
});

describe('following a streaming answer', () => {
  function view(height: number, windowHeight: number, top = 0) {
    const state = { height, top };
    const v: ScrollView & { state: typeof state } = {
      state,
      top: () => state.top,
      max: () => Math.max(0, state.height - windowHeight),
      scrollTo: (next) => void (state.top = next),
    };
    return v;
  }

  it('creeps at 60 px a second from near the bottom, never past it', () => {
    const v = view(3000, 800, 2100);
    const follower = new Follower(v);
    follower.start();
    expect(follower.following).toBe(true);
    follower.frame(0);
    follower.frame(500);
    expect(v.state.top).toBe(2130);
    follower.onScroll();
    follower.frame(10_000);
    expect(v.state.top).toBe(2200);
  });

  it('a user scrolling up by more than 10 px stops it; back near the bottom it follows again', () => {
    const v = view(3000, 800, 2150);
    const follower = new Follower(v);
    follower.start();
    // Small steps up add up.
    for (const top of [2145, 2140, 2135]) {
      v.state.top = top;
      follower.onScroll();
    }
    expect(follower.following).toBe(false);
    follower.frame(0);
    follower.frame(1000);
    expect(v.state.top).toBe(2135);
    v.state.top = 1000;
    follower.onScroll();
    expect(follower.following).toBe(false);
    v.state.top = 2060;
    follower.onScroll();
    expect(follower.following).toBe(true);
  });

  it('starting far from the bottom does not follow; a page that does not scroll does', () => {
    const far = new Follower(view(3000, 800, 100));
    far.start();
    expect(far.following).toBe(false);
    const short = view(500, 800);
    const follower = new Follower(short);
    follower.start();
    expect(follower.following).toBe(true);
    follower.frame(0);
    follower.frame(1000);
    expect(short.state.top).toBe(0);
  });
});
