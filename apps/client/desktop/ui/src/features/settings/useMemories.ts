// What the retrieval service indexed from captured content, newest first.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, isDesktop } from '../../bridge/native';
import type { Memory } from './memories';

export function useMemories() {
  const [all, setAll] = useState<Memory[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [activeFilter, setActiveFilter] = useState<string | null>(null);
  const loading = useRef(false);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const answer = isDesktop() ? await invoke<{ memories?: Memory[] }>('list_memories') : { memories: [] };
      if (mounted.current) setAll(Array.isArray(answer?.memories) ? answer.memories : []);
    } catch (failure) {
      console.error('[useMemories] Load error:', failure);
      if (mounted.current) setError(errorText(failure));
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
    };
  }, [refresh]);

  const deleteMemory = useCallback(async (id: string) => {
    setError(null);
    try {
      await invoke('delete_memory', { memoryId: id });
      setAll((list) => list.filter((memory) => memory.id !== id));
    } catch (failure) {
      console.error('[useMemories] Delete error:', failure);
      setError(errorText(failure));
      throw failure;
    }
  }, []);

  const wipeAllMemories = useCallback(async () => {
    setError(null);
    try {
      await invoke('wipe_memories');
      setAll([]);
    } catch (failure) {
      console.error('[useMemories] Wipe error:', failure);
      setError(errorText(failure));
      throw failure;
    }
  }, []);

  const memories = useMemo(() => (activeFilter ? all.filter((memory) => memory.sourceType === activeFilter) : all), [all, activeFilter]);

  return { memories, allMemories: all, isLoading, error, activeFilter, deleteMemory, wipeAllMemories, refresh, filterByType: setActiveFilter };
}
