import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { boundChatQueries, chatOfKey } from "./chatQueries";

// Keys as the screens make them: a chat's checkouts and their diffs, its reviews, its mention picker.
const chatKeys = (session: string) => [
  ["session.checkouts", "local", session],
  ["session.checkouts", "local", session, "diffs"],
  ["review.list", "local", session],
  ["collab.chats", "local", session, ""],
];

function page(kept = 2) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always", staleTime: Infinity } } });
  const stop = boundChatQueries(client, kept);
  /** Opens the chat's screen: an observer on each of its entries, each with an answer. */
  const open = (session: string) => {
    const observers = chatKeys(session).map((queryKey) => {
      client.setQueryData(queryKey, { answer: session });
      const observer = new QueryObserver(client, { queryKey, queryFn: () => ({ answer: session }) });
      return observer.subscribe(() => {});
    });
    return () => observers.forEach((unsubscribe) => unsubscribe());
  };
  const chatsHeld = () => [...new Set(client.getQueryCache().getAll().flatMap((q) => (chatOfKey(q.queryKey) === null ? [] : [String(q.queryKey[2])])))].sort();
  return { client, open, chatsHeld, stop };
}

describe("the entries of closed chats", () => {
  it("stay for the chats closed last, and go, all of a chat's at once, for the one closed longest ago", () => {
    const { open, chatsHeld } = page(2);
    for (const session of ["s1", "s2", "s3"]) open(session)();
    expect(chatsHeld()).toEqual(["s2", "s3"]);
    const close = open("s4");
    close();
    expect(chatsHeld()).toEqual(["s3", "s4"]);
  });

  it("a long session keeps no more than the chats open and the few closed last", () => {
    const { open, chatsHeld, client } = page(2);
    const closeFirst = open("s0");
    for (let k = 1; k <= 40; k++) open(`s${k}`)();
    expect(chatsHeld()).toEqual(["s0", "s39", "s40"]);
    expect(client.getQueryCache().getAll()).toHaveLength(3 * chatKeys("s").length);
    // Reopening a chat closed a while ago puts it last in line again.
    open("s39")();
    open("s41")();
    expect(chatsHeld()).toEqual(["s0", "s39", "s41"]);
    closeFirst();
  });

  it("of an open chat are never dropped, however many close after it", () => {
    const { open, chatsHeld } = page(1);
    const close = open("kept open");
    for (let k = 1; k <= 5; k++) open(`s${k}`)();
    expect(chatsHeld()).toEqual(["kept open", "s5"]);
    close();
    expect(chatsHeld()).toEqual(["kept open"]);
  });

  it("made for a chat never opened count as closed now; entries that are no chat's are left alone", () => {
    const { open, client, chatsHeld } = page(1);
    open("s1")();
    client.setQueryData(["collab.tree", "local", "prefetched"], {});
    client.setQueryData(["sessions", "local"], []);
    client.setQueryData(["review.diff", "local", "", "/w", "main"], {});
    expect(chatsHeld()).toEqual(["prefetched"]);
    expect(client.getQueryData(["sessions", "local"])).toEqual([]);
    expect(client.getQueryData(["review.diff", "local", "", "/w", "main"])).toEqual({});
  });

});
