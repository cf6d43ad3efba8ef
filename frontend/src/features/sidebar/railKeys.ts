// Keyboard navigation inside the sidebar list: the arrow keys walk the project headers, chat
// titles and "more" rows; Right and Left open and close; moving to a chat opens it (after the key
// is released when it repeats); typing goes to the composer, except in a field of the list itself.

import type { KeyboardEvent } from "react";
import { isTabKey } from "../../model/shortcuts/keys";

const ITEMS = '[data-rail-item]:not([disabled]):not([aria-disabled="true"])';

export type RailKeyActions = {
  openChat(hostId: string, sessionId: string): void;
  toggleProject(key: string): void;
  toggleForks(hostId: string, sessionId: string): void;
  setKeyboardMode(on: boolean): void;
};

function composerInput(): HTMLElement | null {
  return document.querySelector<HTMLElement>('textarea[aria-label="Message"], [data-composer-input]');
}

function isChat(el: HTMLElement) {
  return el.dataset.railItem === "chat";
}

function expandedState(el: HTMLElement): boolean | null {
  if (el.dataset.railItem === "project") return el.getAttribute("aria-expanded") === "true";
  if (isChat(el) && el.dataset.forks !== undefined && el.dataset.forks !== "0") return el.dataset.forksHidden !== "true";
  return null;
}

/** A field inside the list (the in-place rename) keeps its own keys: its letters, Home, End and arrows. */
function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || target.isContentEditable;
}

export function createRailKeys(actions: RailKeyActions) {
  let waitingRelease: HTMLElement | null = null;

  const focus = (el: HTMLElement | undefined, repeat: boolean) => {
    if (el === undefined) return;
    el.focus();
    el.scrollIntoView({ block: "nearest" });
    if (!isChat(el)) return;
    if (repeat) waitingRelease = el;
    else actions.openChat(el.dataset.chatHost as string, el.dataset.session as string);
  };

  return {
    keydown(event: KeyboardEvent<HTMLElement>) {
      if (isTextField(event.target)) return;
      const container = event.currentTarget;
      const items = Array.from(container.querySelectorAll<HTMLElement>(ITEMS));
      const current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      const at = current === null ? -1 : items.indexOf(current);
      const paste = (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "v";
      if (paste || (event.key.length === 1 && event.key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey)) {
        const input = composerInput();
        if (input !== null) input.focus();
        return;
      }
      if (isTabKey(event)) {
        actions.setKeyboardMode(false);
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
      if (event.key === "Enter" && current !== null && isChat(current) && current.getAttribute("aria-current") === "page") {
        const input = composerInput();
        if (input !== null) {
          event.preventDefault();
          input.focus();
        }
        return;
      }
      const move = (el: HTMLElement | undefined) => {
        event.preventDefault();
        actions.setKeyboardMode(true);
        focus(el, event.repeat);
      };
      switch (event.key) {
        case "ArrowDown":
          return move(items[Math.min(items.length - 1, at + 1)] ?? items[0]);
        case "ArrowUp":
          return move(at <= 0 ? items[0] : items[at - 1]);
        case "Home":
          return move(items[0]);
        case "End":
          return move(items[items.length - 1]);
        case "ArrowRight": {
          if (current === null || at < 0) return;
          const expanded = expandedState(current);
          if (expanded === false) {
            event.preventDefault();
            actions.setKeyboardMode(true);
            if (current.dataset.railItem === "project") actions.toggleProject(current.dataset.projectKey as string);
            else actions.toggleForks(current.dataset.chatHost as string, current.dataset.session as string);
          } else if (expanded === true) {
            move(items[at + 1]);
          }
          return;
        }
        case "ArrowLeft": {
          if (current === null || at < 0) return;
          event.preventDefault();
          actions.setKeyboardMode(true);
          const expanded = expandedState(current);
          if (expanded === true) {
            if (current.dataset.railItem === "project") actions.toggleProject(current.dataset.projectKey as string);
            else actions.toggleForks(current.dataset.chatHost as string, current.dataset.session as string);
            return;
          }
          const section = current.closest<HTMLElement>("[data-project]");
          const header = section?.querySelector<HTMLElement>('[data-rail-item="project"]') ?? undefined;
          if (isChat(current) && current.dataset.parent !== undefined) {
            const parent = items.find((el) => isChat(el) && el.dataset.session === current.dataset.parent && el.dataset.chatHost === current.dataset.parentHost);
            return focus(parent ?? header, event.repeat);
          }
          if (current.dataset.railItem !== "project") return focus(header, event.repeat);
          const headers = items.filter((el) => el.dataset.railItem === "project");
          const previous = headers[headers.indexOf(current) - 1];
          if (previous !== undefined) focus(previous, event.repeat);
          return;
        }
      }
    },
    keyup() {
      const el = waitingRelease;
      waitingRelease = null;
      if (el !== null && document.activeElement === el && isChat(el)) actions.openChat(el.dataset.chatHost as string, el.dataset.session as string);
    },
  };
}
