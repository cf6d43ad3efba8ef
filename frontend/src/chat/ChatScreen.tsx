// The screen of one chat. The root mounts it for a "chat" view.

export function ChatScreen({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  return <main className="flex min-w-0 flex-1 flex-col" data-chat={`${hostId}/${sessionId}`} />;
}
