// In-memory local and session storage for unit tests, which can be made to fail the way a full or
// switched-off storage does, and which counts writes per key.

export type FakeStorage = Storage & {
  failWrites: boolean;
  failReads: boolean;
  writes: Map<string, number>;
  data: Map<string, string>;
};

function createFakeStorage(): FakeStorage {
  const data = new Map<string, string>();
  const writes = new Map<string, number>();
  const storage = {
    failWrites: false,
    failReads: false,
    writes,
    data,
    get length() {
      return data.size;
    },
    key: (i: number) => [...data.keys()][i] ?? null,
    getItem(key: string) {
      if (storage.failReads) throw new DOMException("storage is switched off", "SecurityError");
      return data.get(key) ?? null;
    },
    setItem(key: string, value: string) {
      if (storage.failWrites) throw new DOMException("quota exceeded", "QuotaExceededError");
      writes.set(key, (writes.get(key) ?? 0) + 1);
      data.set(key, String(value));
    },
    removeItem(key: string) {
      if (storage.failWrites) throw new DOMException("quota exceeded", "QuotaExceededError");
      data.delete(key);
    },
    clear() {
      data.clear();
    },
  };
  return storage as FakeStorage;
}

/** Puts fresh fake storages in place of the window's; returns them. */
export function installFakeStorage(): { local: FakeStorage; session: FakeStorage } {
  const local = createFakeStorage();
  const session = createFakeStorage();
  Object.defineProperty(window, "localStorage", { configurable: true, get: () => local });
  Object.defineProperty(window, "sessionStorage", { configurable: true, get: () => session });
  return { local, session };
}
