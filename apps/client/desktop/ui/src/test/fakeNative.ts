// The one fake of the native program, for the unit tests (jsdom) and the
// browser tests (installed into the page before its scripts run, so this
// function must not use anything from outside its own body). It answers the
// commands the pages use, records every call and emitted event on
// window.__fakeNative, keeps its preferences file in local storage so it
// survives a reload, and refuses a plugin command the way the program's
// permission table does.

export type FakeCommand = (args: Record<string, any>) => unknown;

export interface PermissionTableJson {
  openPattern: string;
  windows: Record<string, string[]>;
}

export interface FakeNativeOptions {
  label?: string;
  /** Preferences file content at the first load. */
  preferences?: Record<string, unknown>;
  /** Links the application was opened with. */
  launchLinks?: string[];
  /** What check_for_update answers; a text is a refusal with that text. */
  updateCheck?: Record<string, unknown> | string;
  /** get_platform_info's supports_auto_update (true when absent). */
  supportsAutoUpdate?: boolean;
  /**
   * The program's permission table as the native build writes it
   * (permissionTable.json): the plugin commands each window may call, and the
   * pattern an address must match for the shell to open it. A plugin command
   * the table does not grant this window is refused with the table's refusal
   * text before any command sees it.
   */
  permissionTable?: PermissionTableJson;
  /** Extra or replaced commands (unit tests only: functions do not cross into a page). */
  commands?: Record<string, FakeCommand>;
  /**
   * Where stream_prompt sends the request: the cloud stand-in's address, in
   * place of the origin of the page's quorvelUrl (the program would reach the
   * service itself). Without it stream_prompt fails.
   */
  cloudUrl?: string;
  /** What build_context answers, one entry per call (a text is a refusal); then no context. */
  contextResults?: (Record<string, unknown> | string)[];
  /** Files add_attachment_from_path can read: path → {mimeType, text}. */
  files?: Record<string, { mimeType: string; text: string }>;
  /** What the file dialog answers, one entry per opening (null: cancelled); then cancelled. */
  dialogPaths?: (string | null)[];
  /** How long start_tessel_sidecar takes, in ms. */
  sidecarStartMs?: number;
  /** The model a running retrieval service reports ("stand-in" or "sentence"); the service runs when set. */
  sidecarModel?: string;
  /** What apps_list answers (records as the program gives them). */
  apps?: Record<string, unknown>[];
  /** What list_memories answers in its member memories. */
  memories?: Record<string, unknown>[];
  /** check_os_permissions' answers; the last one repeats. */
  permissions?: { accessibility: boolean; screenRecording: boolean; session?: { pictures?: string } }[];
  /** Whether the login item is on at the first load. */
  autostart?: boolean;
  /** Rule libraries as the store holds them. */
  ruleLibraries?: Record<string, unknown>[];
  /** Commands that fail with this text (a bundle id after "apps_update_status:" fails that one only). */
  failures?: Record<string, string>;
  /** The router's paused flag. */
  routerPaused?: boolean;
}

export interface FakeNativeRecord {
  calls: { cmd: string; args: Record<string, unknown>; at: number }[];
  emitted: { event: string; payload: unknown; at: number }[];
}

export interface FakeNative extends FakeNativeRecord {
  /** What the fake program keeps (preferences, applications, memories …), for tests to read or change. */
  state: any;
  handlers: Map<string, FakeCommand>;
  /** Delivers an event from the native side to the page's listeners. */
  send(event: string, payload: unknown): void;
  listening(event: string): boolean;
  /** Ends the running download_and_install_update: with an error text, or successfully. */
  finishDownload(error?: string): void;
  remove(): void;
}

export function installFakeNative(options: FakeNativeOptions = {}): FakeNative {
  const STATE_KEY = '__fake_native_state';
  type Listener = { event: string; eventId: number; handler: number };
  const read = () => {
    try {
      return JSON.parse(localStorage.getItem(STATE_KEY) ?? 'null');
    } catch {
      return null;
    }
  };
  const state = read() ?? { preferences: { theme: 'system', ...(options.preferences ?? {}) }, maximized: false };
  // The conversation store and the attachments, as the program keeps them.
  state.conversations ??= [];
  state.turns ??= [];
  state.attachments ??= [];
  state.uploadCache ??= {};
  // The stored documents: one entry each, as the program keeps one file per
  // document, so that saving one writes that document only (not the whole
  // conversation store with it).
  const DOCUMENT_KEY = '__fake_native_document:';
  for (const [id, document] of Object.entries(state.documents ?? {})) localStorage.setItem(DOCUMENT_KEY + id, JSON.stringify(document));
  delete state.documents;
  const storedDocuments = () =>
    Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i) ?? '')
      .filter((key) => key.startsWith(DOCUMENT_KEY))
      .map((key) => key.slice(DOCUMENT_KEY.length));
  state.contextResults ??= [...(options.contextResults ?? [])];
  state.sidecarRunning ??= false;
  state.dialogPaths ??= [...(options.dialogPaths ?? [])];
  state.apps ??= [...(options.apps ?? [])];
  state.memories ??= [...(options.memories ?? [])];
  state.permissions ??= [...(options.permissions ?? [{ accessibility: true, screenRecording: true }])];
  state.autostart ??= options.autostart ?? false;
  state.ruleLibraries ??= [...(options.ruleLibraries ?? [])];
  state.directives ??= [];
  state.failures ??= { ...(options.failures ?? {}) };
  state.setupCompleted ??= false;
  state.hotkey ??= null;
  state.routerPaused ??= options.routerPaused ?? false;
  state.widget ??= { x: 20, y: 920, dragging: false };
  const save = () => localStorage.setItem(STATE_KEY, JSON.stringify(state));
  save();

  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners: Listener[] = [];
  const downloads: { resolve(value: unknown): void; reject(reason: unknown): void }[] = [];
  let nextId = 1;
  let nextPort = 47_000;

  const handlers = new Map<string, FakeCommand>(
    Object.entries({
      'plugin:event|listen': (args) => {
        const eventId = nextId++;
        listeners.push({ event: String(args.event), eventId, handler: Number(args.handler) });
        return eventId;
      },
      'plugin:event|unlisten': (args) => {
        const index = listeners.findIndex((listener) => listener.eventId === args.eventId);
        if (index >= 0) listeners.splice(index, 1);
        return null;
      },
      'plugin:event|emit': (args) => {
        fake.emitted.push({ event: String(args.event), payload: args.payload, at: Date.now() });
        return null;
      },
      'plugin:window|is_maximized': () => state.maximized,
      'plugin:window|maximize': () => {
        state.maximized = true;
        save();
        return null;
      },
      'plugin:window|unmaximize': () => {
        state.maximized = false;
        save();
        return null;
      },
      'plugin:window|start_dragging': () => null,
      'plugin:shell|open': () => null,
      'plugin:dialog|open': () => {
        const next = state.dialogPaths.shift() ?? null;
        save();
        return next;
      },
      'plugin:oauth|start': () => nextPort++,
      'plugin:oauth|cancel': () => null,
      'plugin:deep-link|get_current': () => (options.launchLinks?.length ? options.launchLinks : null),
      // An X11 desktop: the program takes the chat shortcut itself.
      'plugin:global-shortcut|session': () => ({ path: 'grab', desktop: '', command: '/usr/bin/kestrin --chat', canAddToDesktop: false }),
      'plugin:process|restart': () => null,
      get_platform_info: () => ({ supports_auto_update: options.supportsAutoUpdate ?? true }),
      check_for_update: () => {
        const answer = options.updateCheck ?? { available: false };
        if (typeof answer === 'string') throw answer;
        return answer;
      },
      download_and_install_update: () => new Promise((resolve, reject) => downloads.push({ resolve, reject })),
      preferences_load: () => ({ ...state.preferences }),
      preferences_save: (args) => {
        state.preferences = { ...args.prefs };
        save();
        return null;
      },
      preferences_get: (args) => JSON.stringify(state.preferences[args.key] ?? null),
      preferences_set: (args) => {
        state.preferences[args.key] = args.value;
        save();
        return null;
      },
      ...chatCommands(),
      ...settingsCommands(),
      ...(options.commands ?? {}),
    } satisfies Record<string, FakeCommand>),
  );

  // The settings, the first-run walkthrough, the widget and the rule libraries.
  function settingsCommands(): Record<string, FakeCommand> {
    const done = (value: unknown) => {
      save();
      return value;
    };
    const fail = (name: string) => {
      const text = state.failures[name];
      if (text !== undefined) throw text;
    };
    const nowText = () => new Date().toISOString();
    const library = (id: string) => {
      const lib = state.ruleLibraries.find((l: any) => l.id === id);
      if (!lib) throw JSON.stringify({ code: 'NOT_FOUND', message: `Rule library not found: ${id}` });
      return lib;
    };
    return {
      apps_list: () => {
        fail('apps_list');
        return state.apps;
      },
      apps_update_status: (args) => {
        fail('apps_update_status');
        fail(`apps_update_status:${args.bundleId}`);
        const app = state.apps.find((a: any) => a.bundleId === args.bundleId);
        if (!app) throw JSON.stringify({ code: 'NOT_FOUND', message: `Application not found: ${args.bundleId}` });
        app.status = args.status;
        return done(null);
      },
      list_memories: () => {
        fail('list_memories');
        return { memories: state.memories, totalCount: state.memories.length };
      },
      delete_memory: (args) => {
        fail('delete_memory');
        const before = state.memories.length;
        state.memories = state.memories.filter((m: any) => m.id !== args.memoryId);
        if (state.memories.length === before) throw `Memory not found: ${args.memoryId}`;
        return done({ success: true, vectorsRemoved: 1, chunksRemoved: 1 });
      },
      wipe_memories: () => {
        fail('wipe_memories');
        const memoriesDeleted = state.memories.length;
        state.memories = [];
        return done({ success: true, memoriesDeleted });
      },
      reset_context_adapter: () =>
        new Promise((resolve, reject) =>
          setTimeout(() => {
            const text = state.failures.reset_context_adapter;
            if (text !== undefined) reject(text);
            else resolve(null);
          }, state.resetAnswerMs ?? 50),
        ),
      quit_application: () => null,
      'plugin:autostart|is_enabled': () => state.autostart,
      'plugin:autostart|enable': () => {
        fail('plugin:autostart|enable');
        // A refusing system keeps the login item off without saying so.
        if (state.failures['autostart-ignored'] === undefined) state.autostart = true;
        return done(null);
      },
      'plugin:autostart|disable': () => {
        state.autostart = false;
        return done(null);
      },
      hotkey_get_current: () => state.hotkey ?? state.preferences.chatHotkey ?? 'Super+Shift+K',
      hotkey_unregister: () => {
        state.hotkeyRegistered = false;
        return done(null);
      },
      hotkey_change: (args) => {
        const refused = state.failures[`hotkey_change:${args.shortcut}`];
        if (refused !== undefined) throw refused;
        state.hotkey = args.shortcut;
        state.hotkeyRegistered = true;
        state.preferences.chatHotkey = args.shortcut;
        return done(null);
      },
      hotkey_reset: () => {
        state.hotkey = 'Super+Shift+K';
        state.hotkeyRegistered = true;
        state.preferences.chatHotkey = 'Super+Shift+K';
        return done('Super+Shift+K');
      },
      widget_set_position: (args) => {
        state.widgetCorner = args.position;
        return done(null);
      },
      check_os_permissions: () => {
        fail('check_os_permissions');
        const answer = state.permissions.length > 1 ? state.permissions.shift() : state.permissions[0];
        save();
        return answer;
      },
      is_setup_completed: () => state.setupCompleted,
      mark_setup_completed: () => {
        fail('mark_setup_completed');
        state.setupCompleted = true;
        return done(null);
      },
      get_router_status: () => {
        fail('get_router_status');
        return { running: true, paused: state.routerPaused };
      },
      toggle_router_pause: () => {
        state.routerPaused = !state.routerPaused;
        return done(state.routerPaused);
      },
      widget_navigate: () => null,
      widget_set_dragging: (args) => {
        state.widget.dragging = args.dragging;
        return done(null);
      },
      widget_set_custom_position: (args) => {
        state.widget.x = args.x;
        state.widget.y = args.y;
        return done(null);
      },
      'plugin:window|outer_position': () => ({ x: state.widget.x, y: state.widget.y }),
      'plugin:window|scale_factor': () => 1,
      rule_lib_list: (args) => {
        fail('rule_lib_list');
        return state.ruleLibraries
          .filter((l: any) => l.workspaceId === args.workspaceId && (l.status === 'active' || (args.includeArchived && l.status === 'archived')))
          .sort((a: any, b: any) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
      },
      rule_lib_create: (args) => {
        fail('rule_lib_create');
        const at = nowText();
        const lib = {
          id: crypto.randomUUID(),
          workspaceId: args.workspaceId,
          ownerId: args.ownerId,
          name: args.name,
          description: args.description ?? null,
          version: '1.0',
          status: 'active',
          createdAt: at,
          updatedAt: at,
        };
        state.ruleLibraries.push(lib);
        return done({ ...lib });
      },
      rule_lib_update: (args) => {
        fail('rule_lib_update');
        const lib = library(args.id);
        lib.name = args.name;
        lib.description = args.description ?? null;
        lib.updatedAt = nowText();
        return done({ ...lib });
      },
      rule_lib_update_status: (args) => {
        fail('rule_lib_update_status');
        const lib = library(args.id);
        lib.status = args.status;
        lib.updatedAt = nowText();
        return done({ ...lib });
      },
      rule_lib_archive: (args) => {
        const lib = library(args.id);
        lib.status = 'archived';
        return done({ ...lib });
      },
      search_rule_libraries: (args) => {
        const query = String(args.query).toLowerCase();
        return state.ruleLibraries.filter((l: any) => l.status !== 'deleted' && `${l.name} ${l.description ?? ''}`.toLowerCase().includes(query));
      },
      ingest_ruleset: (args) => {
        fail('ingest_ruleset');
        if (!state.directives.includes(args.rulesetId)) state.directives.push(args.rulesetId);
        return done(null);
      },
      delete_directive: (args) => {
        state.directives = state.directives.filter((id: string) => id !== args.directiveId);
        return done(true);
      },
    };
  }

  function chatCommands(): Record<string, FakeCommand> {
    const now = () => new Date().toISOString();
    const uuid = () => crypto.randomUUID();
    const conv = (id: string) => state.conversations.find((c: any) => c.id === id);
    const turn = (id: string) => state.turns.find((t: any) => t.id === id);
    const attachmentRecord = (a: any) => ({ id: a.id, originalFilename: a.originalFilename, mimeType: a.mimeType, sizeBytes: a.sizeBytes, fileType: a.fileType });
    const turnDto = (t: any) => ({
      id: t.id,
      parentId: t.parentId,
      nodeType: 'turn',
      status: 'active',
      version: t.version,
      depth: t.depth,
      userText: t.userText,
      assistantText: t.assistantText,
      l3Content: t.l3Content,
      attachments: state.attachments
        .filter((a: any) => a.turnId === t.id)
        .map((a: any) => ({ id: a.id, filename: a.originalFilename, mimeType: a.mimeType, sizeBytes: a.sizeBytes })),
      contextChunks: t.contextChunks,
      isImportant: t.isImportant,
      createdAt: t.createdAt,
    });
    const touch = (id: string) => {
      const c = conv(id);
      if (c) c.updatedAt = now();
    };
    const fileType = (mime: string) =>
      mime.startsWith('image/') ? 'image' : mime === 'application/pdf' ? 'pdf' : mime.startsWith('text/') ? 'text' : mime.includes('wordprocessingml') ? 'word' : 'unknown';
    const done = (value: unknown) => {
      save();
      return value;
    };
    let streamAbort: AbortController | null = null;
    // The program's own requests reach the stand-in, wherever the page's address points.
    const toCloud = (url: string) => {
      if (!options.cloudUrl) return url;
      const parsed = new URL(url);
      return `${options.cloudUrl}${parsed.pathname}${parsed.search}`;
    };
    const transfers = new Map<number, { config: any; response?: Response; reader?: ReadableStreamDefaultReader<Uint8Array> }>();
    let nextRid = 1;
    const bytesToBase64 = (bytes: Uint8Array) => {
      let binary = '';
      for (const byte of bytes) binary += String.fromCharCode(byte);
      return btoa(binary);
    };
    return {
      'plugin:http|fetch': (args) => {
        const rid = nextRid++;
        transfers.set(rid, { config: args.clientConfig });
        return rid;
      },
      'plugin:http|fetch_send': async (args) => {
        const transfer = transfers.get(args.rid);
        if (!transfer) throw `resource id ${args.rid} not found`;
        const { method, url, headers, data } = transfer.config;
        const body = data ? Uint8Array.from(atob(data), (c) => c.charCodeAt(0)) : undefined;
        const response = await fetch(toCloud(url), { method, headers: headers as [string, string][], body });
        transfer.response = response;
        transfer.reader = response.body!.getReader();
        return { status: response.status, statusText: response.statusText, headers: [...response.headers.entries()], url, rid: args.rid };
      },
      'plugin:http|fetch_read_body': async (args) => {
        const transfer = transfers.get(args.rid);
        if (!transfer?.reader) throw `resource id ${args.rid} not found`;
        const { value, done: ended } = await transfer.reader.read();
        if (ended) transfers.delete(args.rid);
        return { data: bytesToBase64(value ?? new Uint8Array()), done: ended };
      },
      'plugin:http|fetch_cancel': (args) => {
        transfers.delete(args.rid);
        return null;
      },
      conv_create: (args) => {
        const c = { id: uuid(), workspaceId: args.workspaceId, ownerId: args.ownerId, title: args.title ?? null, status: 'active', createdAt: now(), updatedAt: now() };
        state.conversations.push(c);
        return done({ ...c, parentChatId: null, branchLevel: 0 });
      },
      conv_get: (args) => {
        const c = conv(args.id);
        return c ? { ...c, parentChatId: null, branchLevel: 0 } : null;
      },
      conv_list: (args) => {
        const sorted = [...state.conversations].sort((a: any, b: any) => (a.updatedAt < b.updatedAt ? 1 : -1));
        return sorted.slice(args.offset, args.offset + args.limit).map((c: any) => {
          const turns = state.turns.filter((t: any) => t.convId === c.id);
          const last = turns[turns.length - 1];
          return {
            id: c.id,
            title: c.title,
            status: c.status,
            turnCount: turns.length,
            lastTurnPreview: last ? (last.assistantText ?? last.userText) : null,
            createdAt: c.createdAt,
            updatedAt: c.updatedAt,
          };
        });
      },
      conv_update_title: (args) => {
        const c = conv(args.id);
        if (!c) throw `Conversation not found: ${args.id}`;
        c.title = args.title ?? null;
        c.updatedAt = now();
        return done({ ...c, parentChatId: null, branchLevel: 0 });
      },
      conv_delete: (args) => {
        state.conversations = state.conversations.filter((c: any) => c.id !== args.id);
        state.turns = state.turns.filter((t: any) => t.convId !== args.id);
        return done(null);
      },
      conv_clear_all: () => {
        state.conversations = [];
        state.turns = [];
        return done(null);
      },
      turn_create: (args) => {
        if (!conv(args.convId)) throw `Conversation not found: ${args.convId}`;
        const parent = args.parentTurnId ? turn(args.parentTurnId) : null;
        if (args.parentTurnId && !parent) throw `Parent turn not found: ${args.parentTurnId}`;
        const t = {
          id: uuid(),
          convId: args.convId,
          parentId: parent?.id ?? null,
          depth: parent ? parent.depth + 1 : 0,
          version: 1,
          userText: args.userText,
          assistantText: null,
          l3Content: null,
          contextChunks: [],
          isImportant: false,
          createdAt: now(),
          payload: null,
        };
        state.turns.push(t);
        touch(args.convId);
        return done(turnDto(t));
      },
      turn_get: (args) => {
        const t = turn(args.id);
        return t ? turnDto(t) : null;
      },
      turn_get_for_conversation: (args) => state.turns.filter((t: any) => t.convId === args.convId).map(turnDto),
      turn_update_payload: (args) => {
        const t = turn(args.id);
        if (!t) throw `Turn not found: ${args.id}`;
        if (typeof args.payload !== 'string') throw 'invalid args `payload`: expected a string';
        const payload = JSON.parse(args.payload);
        t.payload = payload;
        t.userText = payload.data.user?.text ?? null;
        t.assistantText = payload.data.assistant?.text ?? null;
        const doc = payload.data.assistant?.l3_content;
        t.l3Content = doc === undefined || doc === null ? null : JSON.stringify(doc);
        t.contextChunks = (payload.data.user?.context_chunks ?? []).map((c: any) => ({
          chunkId: c.chunk_id,
          title: c.title ?? null,
          source: c.source ?? null,
          appName: c.app_name ?? null,
          chunkType: c.chunk_type ?? null,
          relevanceScore: c.relevance_score ?? null,
        }));
        t.version += 1;
        touch(t.convId);
        return done(turnDto(t));
      },
      turn_delete: (args) => {
        state.turns = state.turns.filter((t: any) => t.id !== args.id);
        return done(null);
      },
      turn_set_important: (args) => {
        const t = turn(args.id);
        if (!t) throw `Turn not found: ${args.id}`;
        t.isImportant = args.important;
        return done(turnDto(t));
      },
      add_attachment_from_path: (args) => {
        const file = options.files?.[args.filePath];
        if (!file) throw `Failed to read file: ${args.filePath}`;
        const name = String(args.filePath).split('/').pop();
        const a = {
          id: uuid(),
          originalFilename: name,
          mimeType: file.mimeType,
          sizeBytes: file.text.length,
          fileType: fileType(file.mimeType),
          data: btoa(file.text),
          turnId: null,
        };
        state.attachments.push(a);
        return done(attachmentRecord(a));
      },
      delete_draft_attachment: (args) => {
        const a = state.attachments.find((x: any) => x.id === args.attachmentId && x.turnId === null);
        if (!a) throw `Invalid attachment ID: ${args.attachmentId}`;
        state.attachments = state.attachments.filter((x: any) => x !== a);
        return done(null);
      },
      link_attachment_to_message: (args) => {
        const a = state.attachments.find((x: any) => x.id === args.attachmentId);
        if (!a) throw `Invalid attachment ID: ${args.attachmentId}`;
        a.turnId = args.messageId;
        return done(null);
      },
      get_attachments_for_message: (args) => state.attachments.filter((a: any) => a.turnId === args.messageId).map(attachmentRecord),
      get_attachments_for_messages: (args) => {
        const byTurn = new Map<string, any[]>();
        for (const a of state.attachments) if (a.turnId) byTurn.set(a.turnId, [...(byTurn.get(a.turnId) ?? []), attachmentRecord(a)]);
        return (args.messageIds as string[]).map((id) => byTurn.get(id) ?? []);
      },
      get_attachment_content: (args) => {
        const a = state.attachments.find((x: any) => x.id === args.attachmentId);
        if (!a) throw `Invalid attachment ID: ${args.attachmentId}`;
        return { meta: attachmentRecord(a), data: a.data };
      },
      get_attachment_upload_info: (args) =>
        state.attachments
          .filter((a: any) => args.attachmentIds.includes(a.id))
          .map((a: any) => ({ ...attachmentRecord(a), cachedProviderRef: state.uploadCache[`${a.id}|${args.provider}`] ?? null })),
      cache_provider_ref: (args) => {
        state.uploadCache[`${args.attachmentId}|${args.provider}`] = args.providerRef;
        return done(null);
      },
      build_context: () => {
        const next = state.contextResults.shift();
        save();
        if (typeof next === 'string') throw next;
        return next ?? { sessionId: uuid(), chunks: [], proposals: [], history: [], totalTokens: 0 };
      },
      approve_context_chunks: () => null,
      set_context_enabled: () => null,
      storage_save: (args) => {
        localStorage.setItem(DOCUMENT_KEY + args.document.id, JSON.stringify(args.document));
        return null;
      },
      storage_load: (args) => JSON.parse(localStorage.getItem(DOCUMENT_KEY + args.id) ?? 'null'),
      storage_list: () => storedDocuments(),
      storage_delete: (args) => {
        localStorage.removeItem(DOCUMENT_KEY + args.id);
        return null;
      },
      start_tessel_sidecar: () =>
        new Promise((resolve) =>
          setTimeout(() => {
            state.sidecarRunning = true;
            save();
            resolve(null);
          }, options.sidecarStartMs ?? 0),
        ),
      stop_tessel_sidecar: () => {
        state.sidecarRunning = false;
        return done(null);
      },
      on_tessel_activity: () => null,
      tessel_sidecar_status: () =>
        options.sidecarModel
          ? { running: true, idle_seconds: 0, sidecar: { status: 'ok', uptime_seconds: 1, episodic_chunks: 0, directive_chunks: 0, model: options.sidecarModel } }
          : { running: state.sidecarRunning, idle_seconds: 0 },
      cancel_stream: () => {
        streamAbort?.abort();
        return null;
      },
      stream_prompt: async (args) => {
        if (!options.cloudUrl) throw 'The fake native side has no cloud address';
        const target = new URL(String(args.quorvelUrl));
        const abort = new AbortController();
        streamAbort = abort;
        const headers: Record<string, string> = { 'Content-Type': 'application/json' };
        if (args.authToken) headers.Authorization = `Bearer ${args.authToken}`;
        const { sessionId, l1Model, mcp, ...rest } = args.request;
        const body: Record<string, unknown> = { ...rest, provider: args.provider ?? 'gemini' };
        if (sessionId) body.chatId = sessionId;
        if (l1Model) body.l1Model = l1Model;
        if (mcp !== undefined) body.mcp = { enabled: mcp };
        if (args.attachmentIds) body.attachments = args.attachmentIds.map((id: string) => ({ id, ref: args.preUploadedRefs?.[id] ?? null }));
        const emitLine = (line: string) => {
          if (line.trim() === '') return;
          try {
            fake.send('quorvel-stream', JSON.parse(line));
          } catch {
            /* skipped, as the program skips it */
          }
        };
        try {
          const response = await fetch(toCloud(`${target.origin}${target.pathname.replace(/\/+$/, '')}/stream`), {
            method: 'POST',
            headers,
            body: JSON.stringify(body),
            signal: abort.signal,
          });
          if (!response.ok) {
            fake.send('quorvel-stream', { type: 'error', message: `HTTP ${response.status}: ${await response.text()}`, context: 'stream', recoverable: false });
            return null;
          }
          const reader = response.body!.getReader();
          const decoder = new TextDecoder();
          let pending = '';
          for (;;) {
            const { value, done: ended } = await reader.read();
            if (ended) break;
            pending += decoder.decode(value, { stream: true });
            const lines = pending.split('\n');
            pending = lines.pop() ?? '';
            lines.forEach(emitLine);
          }
          emitLine(pending);
        } catch (error) {
          if (!abort.signal.aborted) throw String(error);
        } finally {
          if (streamAbort === abort) streamAbort = null;
        }
        return null;
      },
    };
  }

  const table = options.permissionTable;
  const allowed = table ? new Set(table.windows[options.label ?? 'main'] ?? []) : null;
  const openPattern = table ? new RegExp(table.openPattern) : null;
  const refusal = (cmd: string) => `Command ${cmd} not allowed by ACL`;

  const fake: FakeNative = {
    state,
    calls: [],
    emitted: [],
    handlers,
    send(event, payload) {
      for (const listener of listeners.filter((candidate) => candidate.event === event)) {
        callbacks.get(listener.handler)?.({ event, id: listener.eventId, payload });
      }
    },
    listening(event) {
      return listeners.some((listener) => listener.event === event);
    },
    finishDownload(error) {
      for (const { resolve, reject } of downloads.splice(0)) {
        if (error === undefined) resolve(null);
        else reject(error);
      }
    },
    remove() {
      delete (window as any).__KESTRIN_INTERNALS__;
      delete (window as any).__fakeNative;
    },
  };

  (window as any).__fakeNative = fake;
  (window as any).__KESTRIN_INTERNALS__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const plugin = cmd.startsWith('plugin:');
      // What the permission table answers before any plugin sees the call.
      if (plugin && allowed && !allowed.has(cmd)) return Promise.reject(refusal(cmd));
      // The shell opens only what its open pattern matches, whatever the page asks.
      if (cmd === 'plugin:shell|open' && openPattern && !openPattern.test(String(args?.path ?? ''))) {
        return Promise.reject(`address not allowed by the open pattern: ${String(args?.path ?? '')}`);
      }
      const handler = handlers.get(cmd);
      if (!handler) {
        if (plugin && !allowed) return Promise.reject(refusal(cmd));
        return Promise.reject(plugin ? `The fake native side has no answer for ${cmd}` : `Command ${cmd} not found`);
      }
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    transformCallback(callback: (message: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    metadata: { currentWindow: { label: options.label ?? 'main' } },
  };
  return fake;
}
