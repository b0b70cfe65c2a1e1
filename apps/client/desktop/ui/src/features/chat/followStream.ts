// Following an answer as it streams: the page creeps down at 60 px a second
// while the user stays near the bottom, stops following when the user scrolls
// up, and follows again once they are back near the bottom.

import { useEffect, useRef } from 'react';

export const CREEP_PX_PER_SECOND = 60;
export const NEAR_BOTTOM_PX = 150;
export const SCROLL_UP_PX = 10;

export interface ScrollView {
  top(): number;
  /** The furthest the view can scroll (0 when the page is not taller than the window). */
  max(): number;
  scrollTo(top: number): void;
}

export const windowView: ScrollView = {
  top: () => window.scrollY,
  max: () => Math.max(0, document.documentElement.scrollHeight - window.innerHeight),
  scrollTo: (top) => window.scrollTo({ top }),
};

/**
 * The follower's decisions, apart from the page so they can be checked: call
 * `start` when the stream starts, `onScroll` on every scroll and `frame` on
 * every animation frame with its time in ms.
 */
export class Follower {
  following = false;
  #last: number | null = null;
  #lastTop = 0;
  #expected: number | null = null;
  #carry = 0;

  constructor(private readonly view: ScrollView) {}

  start(): void {
    const max = this.view.max();
    this.following = max === 0 || max - this.view.top() <= NEAR_BOTTOM_PX;
    this.#lastTop = this.view.top();
    this.#last = null;
    this.#carry = 0;
  }

  onScroll(): void {
    const top = this.view.top();
    if (this.#expected !== null && Math.abs(top - this.#expected) < 1) {
      // The creep's own scrolling.
      this.#expected = null;
      this.#lastTop = top;
      return;
    }
    this.#expected = null;
    if (this.following) {
      // Measured from the lowest point reached while following.
      if (this.#lastTop - top > SCROLL_UP_PX) this.following = false;
      else this.#lastTop = Math.max(this.#lastTop, top);
    } else if (this.view.max() - top <= NEAR_BOTTOM_PX) {
      this.following = true;
      this.#lastTop = top;
    }
  }

  frame(now: number): void {
    const elapsed = this.#last === null ? 0 : now - this.#last;
    this.#last = now;
    if (!this.following) return;
    const max = this.view.max();
    const top = this.view.top();
    if (max === 0 || top >= max) return;
    this.#carry += (elapsed * CREEP_PX_PER_SECOND) / 1000;
    const step = Math.floor(this.#carry);
    if (step < 1) return;
    this.#carry -= step;
    const next = Math.min(max, top + step);
    this.#expected = next;
    this.#lastTop = next;
    this.view.scrollTo(next);
  }
}

/** Follows the answer while `streaming`; keeps the view still when the thinking panel goes. */
export function useFollowStream(streaming: boolean, thinkingShown: boolean, view: ScrollView = windowView): void {
  const follower = useRef<Follower | null>(null);
  const thinkingTop = useRef<number | null>(null);

  useEffect(() => {
    if (!streaming) return;
    const current = new Follower(view);
    follower.current = current;
    current.start();
    let frame = requestAnimationFrame(function tick(now) {
      current.frame(now);
      frame = requestAnimationFrame(tick);
    });
    const onScroll = () => current.onScroll();
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('scroll', onScroll);
      follower.current = null;
    };
  }, [streaming, view]);

  // When the thinking panel disappears during a stream, the position it had
  // is put back on the next frame, when still reachable.
  useEffect(() => {
    if (thinkingShown) {
      thinkingTop.current = view.top();
      const onScroll = () => (thinkingTop.current = view.top());
      window.addEventListener('scroll', onScroll, { passive: true });
      return () => window.removeEventListener('scroll', onScroll);
    }
    const top = thinkingTop.current;
    thinkingTop.current = null;
    if (!streaming || top === null) return;
    const frame = requestAnimationFrame(() => {
      if (top <= view.max()) view.scrollTo(top);
    });
    return () => cancelAnimationFrame(frame);
  }, [thinkingShown, streaming, view]);
}
