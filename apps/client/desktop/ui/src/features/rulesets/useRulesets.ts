// The rule libraries of the local workspace and the commands that change
// them; every change keeps the retrieval service's directive index in step.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, isDesktop } from '../../bridge/native';
import { LOCAL_OWNER_ID, LOCAL_WORKSPACE_ID, storedDescription, toRuleset, type RuleLibraryRecord, type Ruleset } from './ruleset';

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop()) return Promise.reject(new Error('Rule libraries are kept by the desktop program'));
  return invoke<T>(cmd, args);
}

export function useRulesets() {
  const [rulesets, setRulesets] = useState<Ruleset[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const loading = useRef(false);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    if (loading.current) {
      console.log('[useRulesets] Load already in progress, skipping');
      return;
    }
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      // Deactivated (archived) libraries are listed too, so they can be activated again.
      const records = await call<RuleLibraryRecord[]>('rule_lib_list', { workspaceId: LOCAL_WORKSPACE_ID, includeArchived: true });
      if (mounted.current) setRulesets(records.map(toRuleset));
    } catch (failure) {
      console.error('[useRulesets] Load error:', failure);
      if (mounted.current) setError('Failed to load rulesets');
    } finally {
      loading.current = false;
      if (mounted.current) setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
      clearTimeout(searchTimer.current);
    };
  }, [refresh]);

  const ingestRuleset = useCallback(async (id: string) => {
    try {
      await call('ingest_ruleset', { rulesetId: id });
    } catch (failure) {
      console.warn('[useRulesets] Failed to index ruleset:', failure);
    }
  }, []);

  const removeFromIndex = useCallback(async (id: string) => {
    try {
      await call('delete_directive', { directiveId: id });
    } catch (failure) {
      // A library that was never indexed has no directive to delete.
      console.warn('[useRulesets] Failed to remove directive:', failure);
    }
  }, []);

  const create = useCallback(
    async (title: string, description: string | null, content: string) => {
      try {
        const record = await call<RuleLibraryRecord>('rule_lib_create', {
          workspaceId: LOCAL_WORKSPACE_ID,
          ownerId: LOCAL_OWNER_ID,
          name: title,
          description: storedDescription(description, content),
        });
        const ruleset = toRuleset(record);
        setRulesets((list) => [ruleset, ...list]);
        void ingestRuleset(ruleset.id);
        return ruleset;
      } catch (failure) {
        setError('Failed to create ruleset');
        throw failure;
      }
    },
    [ingestRuleset],
  );

  const update = useCallback(
    async (id: string, title: string, description: string | null, content: string, isActive: boolean) => {
      try {
        let record = await call<RuleLibraryRecord>('rule_lib_update', { id, name: title, description: storedDescription(description, content) });
        const wanted = isActive ? 'active' : 'archived';
        if (record.status !== wanted) record = await call<RuleLibraryRecord>('rule_lib_update_status', { id, status: wanted });
        const ruleset = toRuleset(record);
        setRulesets((list) => [ruleset, ...list.filter((item) => item.id !== id)]);
        if (ruleset.is_active) void ingestRuleset(id);
        else void removeFromIndex(id);
        return ruleset;
      } catch (failure) {
        setError('Failed to update ruleset');
        throw failure;
      }
    },
    [ingestRuleset, removeFromIndex],
  );

  const remove = useCallback(
    async (id: string) => {
      try {
        await removeFromIndex(id);
        // Deleted, not archived: a deleted library is gone, a deactivated one can come back.
        await call('rule_lib_update_status', { id, status: 'deleted' });
        setRulesets((list) => list.filter((item) => item.id !== id));
      } catch (failure) {
        setError('Failed to delete ruleset');
        throw failure;
      }
    },
    [removeFromIndex],
  );

  const search = useCallback(
    (text: string) => {
      clearTimeout(searchTimer.current);
      const query = text.trim();
      if (query === '') {
        void refresh();
        return;
      }
      searchTimer.current = setTimeout(async () => {
        setIsLoading(true);
        setError(null);
        try {
          const records = await call<RuleLibraryRecord[]>('search_rule_libraries', { query, workspaceId: LOCAL_WORKSPACE_ID, limit: 50 });
          if (mounted.current) setRulesets(records.filter((record) => record.status !== 'deleted').map(toRuleset));
        } catch (failure) {
          console.error('[useRulesets] Search error:', failure);
          if (mounted.current) setError('Failed to search rulesets');
        } finally {
          if (mounted.current) setIsLoading(false);
        }
      }, 300);
    },
    [refresh],
  );

  const clearSearch = useCallback(() => {
    clearTimeout(searchTimer.current);
    void refresh();
  }, [refresh]);

  return { rulesets, isLoading, error, create, update, delete: remove, search, clearSearch, ingestRuleset, refresh };
}
