// The root component: mounts the hooks that live for the page's whole life, holds the navigation,
// binds the keyboard shortcuts, and draws the shell: the sidebar, the screen of the current view,
// and what lies over them (chat search, the shortcuts dialog, the archive question, the toasts).

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useCallback, useDeferredValue, useEffect, useMemo, useState } from "react";
import { onAgentJobsFinished } from "../model/agents/jobs";
import { ArchivePromptDialog } from "../features/archive";
import { useAppIconState } from "../model/attention/appIcon";
import { setMachineLabelSource } from "../model/attention/deliver";
import { hostConnect } from "../platform/bridge/commands";
import { onAccountChanged } from "../platform/bridge/events";
import { ChatScreen } from "../screens/chat/ChatScreen";
import { recentProjects } from "../model/chatlist/groups";
import { useConversationActions } from "../model/chatlist/useConversationActions";
import { hostLabel, machineLabel } from "../platform/connection/labels";
import { isUp } from "../platform/connection/store";
import { useGatewayEvents } from "../platform/connection/useGatewayEvents";
import { refreshAgentQueries, accountQuery } from "../platform/gateway/queries";
import { useHosts } from "../model/machines/hosts";
import { useMachineNamesForEditors } from "../model/machines/names";
import { usePortForwarding } from "../features/ports";
import { useSkillsSync } from "../model/skills/sync";
import { useSlackPerHost } from "../features/slack";
import { connectPeerHost, savedGateways } from "../model/machines/savedGateways";
import { isOverlayOpen } from "../model/nav/overlay";
import { pendingTerminalInput } from "../model/nav/terminalInput";
import { useNavigation } from "../model/nav/useNavigation";
import { presetKey, type NewChatPreset, type View } from "../model/nav/views";
import { NewChatScreen } from "../screens/newchat/NewChatScreen";
import { ChatSearch } from "../features/chatSearch";
import { useFleet } from "../model/chatlist/useFleet";
import { useShortcutHandlers } from "../model/shortcuts/bindings";
import { isComposingKey } from "../model/shortcuts/keys";
import { ShortcutsDialog } from "../features/shortcuts";
import { Sidebar, type SidebarProps, SidebarFrame } from "../features/sidebar";
import { projectKey } from "../platform/gateway/keys";
import { MachineTerminalScreen, terminalTitle } from "../screens/terminal/MachineTerminalScreen";
import { accountMachineOpenedStore, clearAccountMachineOpened, sidebarStore } from "../platform/storage/stores";
import { useNarrow } from "../ui/controls/media";
import { toast, Toaster } from "../platform/toast";
import { ConversationActionsContext, FleetContext } from "../model/chatlist/context";
import { ScreenBar } from "../ui/controls/ScreenBar";
import { useForeground } from "./useForeground";
import { ErrorBoundary, ScreenFailed } from "../ui/controls/ErrorBoundary";
import { startMarkdownPreload } from "../ui/markdown";
import { StatusBar } from "../features/usage";
import { AppUpdateBanner } from "./AppUpdateBanner";
import { markSetupDone, useSetupDue } from "../screens/setup/due";
import { MachinesScreen } from "../screens/machines/MachinesScreen";
import { machinesEmptyState } from "../model/machines/emptyState";
import { inShell } from "../platform/bridge/ipc";
import { isPhoneOrTablet } from "../platform/bridge/platform";
import { useStore } from "../shared/store";
import { useGatewayUpdateHooks } from "../model/updates/useGatewayUpdateHooks";
import { usePresence, useNotificationTaps, useRenewPushOnStart } from "../features/push";
import { WorktreesMachine } from "../screens/worktrees/WorktreesMachine";

const preset = (hostId: string, workspacePath: string, vozozor: unknown): NewChatPreset => ({
  hostId,
  workspacePath,
  vozozor: typeof vozozor === "string" ? vozozor : "",
});

const ArchivedScreen = lazy(() => import("../screens/archived/ArchivedScreen").then((m) => ({ default: m.ArchivedScreen })));
const AccountScreen = lazy(() => import("../screens/account/AccountScreen").then((m) => ({ default: m.AccountScreen })));
const OptionsScreen = lazy(() => import("../screens/options/OptionsScreen").then((m) => ({ default: m.OptionsScreen })));
const SetupWizard = lazy(() => import("../screens/setup/SetupWizard"));
const WorktreesScreen = lazy(() => import("../screens/worktrees/WorktreesScreen").then((m) => ({ default: m.WorktreesScreen })));

// How long a phone waits for an account machine it opens.
const OPEN_MACHINE_MS = 20_000;

export function Root() {
  const client = useQueryClient();
  const { foreground } = useForeground();
  // The Markdown renderer and the common grammars load while the page is idle, before a chat needs them.
  useEffect(() => startMarkdownPreload(), []);
  const nav = useNavigation();
  const { navigate, openOptions, view, goBack, goForward, goNewChat } = nav;
  usePresence(view, foreground);

  const { hosts, hostsRef, savedGateways: saved, refreshRegistry, connectGateway, connectSandbox } = useHosts();
  const openMachinesSettings = useCallback(() => openOptions("sandboxes"), [openOptions]);
  const gatewayUpdates = useGatewayUpdateHooks();
  const { hostConn, hostCompat, unblockCount, focusFleetCard, fleetFocus, clearFleetFocus, localUpdateFailure, dismissLocalUpdateFailure } =
    useGatewayEvents(hostsRef, openMachinesSettings, gatewayUpdates);
  useMachineNamesForEditors(saved);
  usePortForwarding(hosts);
  useSkillsSync(hosts.filter((h) => isUp(hostConn[h.id])).map((h) => h.id));
  useSlackPerHost(hosts);
  // A phone's pushes: the grant renewed at start, and a tapped push opens its chat (nothing here on a computer).
  useRenewPushOnStart();
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  useNotificationTaps(hostIds, connectSandbox, (hostId, sessionId) => navigate({ kind: "chat", hostId, sessionId }));

  const openSession = useMemo(
    () => (view.kind === "chat" ? { hostId: view.hostId, sessionId: view.sessionId } : null),
    [view],
  );
  const fleet = useFleet({ hosts, hostConn, hostCompat, openSession, documentForeground: foreground });
  const placeholderRows = useMemo(() => fleet.sidebarRows.filter((r) => r.pending === true), [fleet.sidebarRows]);
  useAppIconState(fleet.liveRows, placeholderRows, hostConn);
  const actions = useConversationActions({ fleet, hostConn, view, navigate, goNewChat });

  // Notifications name a machine by its saved label, else by the host list's.
  useEffect(() => {
    setMachineLabelSource((hostId) => {
      const saved = savedGateways().find((g) => g.id === hostId)?.label;
      return saved !== undefined ? machineLabel(saved, undefined, hostId) : hostLabel(hostId, hostsRef.current ?? []);
    });
  }, [hostsRef]);

  // A finished agent job changes what the machine offers.
  useEffect(() => onAgentJobsFinished((host) => refreshAgentQueries(client, host)), [client]);

  // Text queued for a machine's terminal opens that terminal.
  useEffect(
    () =>
      pendingTerminalInput.subscribe((state, previous) => {
        if (state.requested !== null && state.requested !== previous.requested) {
          navigate({ kind: "terminal", hostId: state.requested.hostId });
        }
      }),
    [navigate],
  );

  // Which account machine was opened belongs to the account that is gone.
  useEffect(
    () =>
      onAccountChanged((status) => {
        if (status.state === "signed_out") clearAccountMachineOpened();
      }),
    [],
  );

  const setupDue = useSetupDue();
  const account = useQuery(accountQuery());
  const accountMachineOpened = useStore(accountMachineOpenedStore, (s) => s.opened);
  const machinesScreen = machinesEmptyState({
    phoneOrTablet: isPhoneOrTablet,
    inShell,
    hasSavedGateway: saved.length > 0,
    status: account.data,
    statusFailed: account.isError,
    accountMachineOpened,
  });
  const openAccountMachine = useCallback(
    async (hostId: string) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error("The machine didn't answer")), OPEN_MACHINE_MS);
      });
      try {
        await Promise.race([connectSandbox(hostId).catch(() => Promise.reject(new Error("Couldn't reach this machine"))), late]);
      } finally {
        clearTimeout(timer);
      }
      accountMachineOpenedStore.getState().setOpened(true);
      goNewChat();
    },
    [connectSandbox, goNewChat],
  );
  const [searchOpen, setSearchOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const narrow = useNarrow();

  const defaultMachine = useCallback(() => {
    if (openSession !== null) return openSession.hostId;
    return hosts.find((h) => isUp(hostConn[h.id]))?.id ?? "local";
  }, [openSession, hosts, hostConn]);

  const newChatInLastProject = useCallback(() => {
    const [recent] = recentProjects(fleet.fleetRows, hostConn, hostCompat, 1);
    if (recent === undefined) {
      toast("No recent project on a connected machine yet");
      goNewChat();
      return;
    }
    goNewChat({ hostId: recent.hostId, workspacePath: recent.workspacePath, vozozor: recent.vozozor });
  }, [fleet.fleetRows, hostConn, hostCompat, goNewChat]);

  const step = useCallback(
    (event: KeyboardEvent, direction: 1 | -1) => {
      if (isComposingKey(event) || isOverlayOpen()) return;
      const order = fleet.sidebarOrder;
      if (order.length === 0) return;
      const at = openSession === null ? -1 : order.findIndex((r) => r.hostId === openSession.hostId && r.sessionId === openSession.sessionId);
      const target = at < 0 ? (direction === 1 ? order[0] : order[order.length - 1]) : order[(at + direction + order.length) % order.length];
      if (target === undefined) return;
      event.preventDefault();
      actions.openConversation(target.hostId, target.sessionId);
    },
    [fleet.sidebarOrder, openSession, actions],
  );

  useShortcutHandlers({
    previousConversation: (event) => step(event, -1),
    nextConversation: (event) => step(event, 1),
    back: (event) => {
      if (isOverlayOpen()) return;
      event.preventDefault();
      goBack();
    },
    forward: (event) => {
      if (isOverlayOpen()) return;
      event.preventDefault();
      goForward();
    },
    search: (event) => {
      event.preventDefault();
      setSearchOpen((open) => !open);
    },
    newChat: (event) => {
      event.preventDefault();
      setSearchOpen(false);
      goNewChat();
    },
    newChatInLastProject: (event) => {
      event.preventDefault();
      setSearchOpen(false);
      newChatInLastProject();
    },
    archiveConversation: (event) => {
      setSearchOpen(false);
      if (openSession === null) return;
      event.preventDefault();
      actions.archiveConversation(openSession.hostId, openSession.sessionId);
    },
    toggleSidebar: (event) => {
      event.preventDefault();
      sidebarStore.getState().toggle();
    },
    reload: (event) => {
      event.preventDefault();
      window.location.reload();
    },
    machineTerminal: (event) => {
      event.preventDefault();
      setSearchOpen(false);
      navigate({ kind: "terminal", hostId: openSession?.hostId ?? "local" });
    },
    options: (event) => {
      event.preventDefault();
      setSearchOpen(false);
      openOptions();
    },
    keyboardShortcuts: (event) => {
      event.preventDefault();
      setShortcutsOpen((open) => !open);
    },
  });

  // On a narrow window every sidebar action also closes the drawer.
  const closeDrawer = useCallback(() => {
    if (narrow) sidebarStore.getState().close();
  }, [narrow]);
  const openUtility = useCallback(
    (which: "archived" | "worktrees" | "onboarding") => {
      const target: View = which === "worktrees" ? { kind: "utility", which, hostId: defaultMachine() } : { kind: "utility", which };
      navigate(target);
    },
    [navigate, defaultMachine],
  );
  const sidebarActions = useMemo(() => {
    const after =
      <A extends unknown[], R>(fn: (...args: A) => R) =>
      (...args: A): R => {
        const result = fn(...args);
        closeDrawer();
        return result;
      };
    return {
      onOpenSession: after(actions.openConversation),
      onOpenSearch: after(() => setSearchOpen(true)),
      // The drawer stays while the machine answers: a refusal shows in the delete dialog inside it.
      onDeleteSession: async (hostId: string, sessionId: string) => {
        await actions.deleteConversation(hostId, sessionId);
        closeDrawer();
      },
      onArchiveSession: after(actions.archiveConversation),
      onArchiveProject: after(actions.archiveProject),
      onNewChat: after(() => goNewChat()),
      onNewChatInProject: after(({ hostId, workspacePath, session }: Parameters<SidebarProps["onNewChatInProject"]>[0]) =>
        goNewChat(preset(hostId, workspacePath, session?.agent_info?.id)),
      ),
      onReviewWorktree: after(({ hostId, repoPath, branch, worktreePath }: { hostId: string; repoPath: string; branch: string | null; worktreePath: string }) =>
        navigate({ kind: "utility", which: "worktrees", deepLink: { hostId, repoPath, ...(branch ? { branch } : {}), worktreePath } }),
      ),
      onOpenProjectWorktrees: after((hostId: string, path: string) =>
        navigate({ kind: "utility", which: "worktrees", hostId, deepLink: { hostId, repoPath: path } }),
      ),
      onOpenUtility: after((which: "archived" | "worktrees") => openUtility(which)),
      onOpenUsage: after(() => openOptions("agents")),
      onOpenHostSettings: after((hostId: string) => focusFleetCard(hostId)),
      onOpenTerminal: after((hostId: string, cwd?: string) => navigate(cwd ? { kind: "terminal", hostId, cwd } : { kind: "terminal", hostId })),
      onOpenOptions: after(() => openOptions()),
      onOpenAccount: after(() => openOptions("account")),
    };
  }, [actions, closeDrawer, goNewChat, navigate, openUtility, openOptions, focusFleetCard]);

  // The screens and bars below are memoised; their callbacks keep one identity, so a drawing of the
  // root that changes nothing of theirs passes them by.
  const connectNewChatMachine = useCallback((hostId: string) => (hostId === "local" ? hostConnect(hostId) : connectPeerHost(hostId)), []);
  const openStartedChat = useCallback((hostId: string, sessionId: string) => navigate({ kind: "chat", hostId, sessionId }), [navigate]);
  const openUsage = useCallback(() => openOptions("agents"), [openOptions]);

  // What shows the list beside the screen follows it a step behind: the list changes several times
  // while a chat is started and opened (its placeholder, its row, its state), and each drawing of
  // the sidebar, the new-chat screen's suggestions or the status bar would otherwise run before the
  // opening chat's own and before the answer's first words reach it.
  const followingRows = useDeferredValue(fleet.fleetRows);
  const followingLabels = useDeferredValue(fleet.projectLabels);
  let screen = null;
  if (view.kind === "new") {
    const newChatKey = `${nav.newChatNonce}:${presetKey(view.preset)}`;
    screen = (
      <NewChatScreen
        key={newChatKey}
        origin={newChatKey}
        hosts={hosts}
        rows={followingRows}
        projectLabels={followingLabels}
        preset={view.preset}
        onOpenOptions={openMachinesSettings}
        onConnectSandbox={connectNewChatMachine}
        onStart={fleet.pendingConversations.start}
        onOpened={openStartedChat}
      />
    );
  } else if (view.kind === "chat") {
    screen = (
      <ChatScreen key={`${view.hostId}\u0000${view.sessionId}\u0000${unblockCount[view.hostId] ?? 0}`} hostId={view.hostId} sessionId={view.sessionId} />
    );
  } else if (view.kind === "utility" && view.which === "archived") {
    screen = (
      <>
        <ScreenBar back={{ onClick: goBack }} title="Archived" />
        <Suspense fallback={null}>
          <ArchivedScreen
            archivedRows={fleet.archivedRows}
            hosts={hosts.map((h) => ({ id: h.id, label: hostLabel(h.id, hosts) }))}
            projectLabels={fleet.projectLabels}
            onRestoreChat={actions.restoreConversation}
            onRestoreProject={actions.restoreProject}
            onOpenChat={actions.openArchivedConversation}
          />
        </Suspense>
      </>
    );
  } else if (view.kind === "terminal") {
    screen = (
      <MachineTerminalScreen
        key={`${view.hostId}\u0000${view.cwd ?? ""}`}
        hostId={view.hostId}
        cwd={view.cwd}
        title={terminalTitle(view.cwd, view.cwd ? fleet.projectLabels.get(projectKey(view.hostId, view.cwd)) : undefined, hostLabel(view.hostId, hosts))}
        onClose={nav.closeTerminal}
      />
    );
  } else if (view.kind === "account") {
    screen = (
      <Suspense fallback={<div className="h-full" />}>
        <AccountScreen onBack={goBack} />
      </Suspense>
    );
  } else if (view.kind === "options") {
    screen = (
      <Suspense fallback={<div className="h-full" />}>
        <OptionsScreen
          request={nav.optionsTarget}
          focus={fleetFocus}
          onFocusHandled={clearFleetFocus}
          onBack={goBack}
          onOpenShortcuts={() => setShortcutsOpen(true)}
          hosts={hosts}
          savedGateways={saved}
          hostConn={hostConn}
          hostCompat={hostCompat}
          connectSandbox={connectSandbox}
          connectGateway={connectGateway}
          onSavedMachinesChanged={refreshRegistry}
          onRunSetup={(hostId) => {
            // Back from the wizard returns to the machine's tab.
            openOptions("sandboxes");
            navigate({ kind: "utility", which: "onboarding", hostId });
          }}
          localUpdateFailure={localUpdateFailure}
          dismissLocalUpdateFailure={dismissLocalUpdateFailure}
        />
      </Suspense>
    );
  } else if (view.kind === "utility" && view.which === "worktrees") {
    const worktreesHost = view.deepLink?.hostId || view.hostId || defaultMachine();
    screen = (
      <>
        <ScreenBar back={{ onClick: goBack }} title="Worktrees">
          <WorktreesMachine hostId={worktreesHost} hosts={hosts} />
        </ScreenBar>
        <Suspense fallback={null}>
          <WorktreesScreen
            key={JSON.stringify(view.deepLink ?? worktreesHost)}
            hostId={worktreesHost}
            deepLink={view.deepLink}
            onOpenChat={actions.openConversation}
          />
        </Suspense>
      </>
    );
  }

  // A phone or tablet without a machine shows the machines screen instead of the main window.
  if (machinesScreen !== undefined) {
    return (
      <div className="cx-app-shell flex bg-cx-canvas text-cx-text">
        <ErrorBoundary fallback={<ScreenFailed />}>
          <MachinesScreen screen={machinesScreen} onPaired={connectGateway} onOpenMachine={openAccountMachine} />
        </ErrorBoundary>
        <Toaster chatKey={null} />
      </div>
    );
  }

  // The setup wizard fills the window: at first start until it is finished once, and when a
  // machine's setup is run again.
  const wizardAsked = view.kind === "utility" && view.which === "onboarding";
  if (setupDue || wizardAsked) {
    const hostId = wizardAsked ? view.hostId : undefined;
    return (
      <div className="cx-app-shell flex bg-cx-canvas text-cx-text">
        <ErrorBoundary resetKey={view} fallback={<ScreenFailed />}>
          <Suspense fallback={<div className="h-full" />}>
            <SetupWizard
              key={hostId ?? "any"}
              hosts={hosts}
              connectGateway={connectGateway}
              initialHostId={hostId}
              onDone={(doneHostId) => {
                markSetupDone();
                // The machine just set up is the one the user means to use first.
                goNewChat({ hostId: doneHostId, workspacePath: "", vozozor: "" });
              }}
              onClose={setupDue ? undefined : goBack}
              onManageHosts={() => {
                markSetupDone();
                openOptions("sandboxes");
              }}
            />
          </Suspense>
        </ErrorBoundary>
        <Toaster chatKey={null} />
      </div>
    );
  }

  return (
    <FleetContext.Provider value={fleet}>
      <ConversationActionsContext.Provider value={actions}>
        <div className="cx-app-shell flex bg-cx-canvas text-cx-text">
          <SidebarFrame>
            {/* New lists try drawing again, so a list the sidebar could not draw does not blank it for good. */}
            <ErrorBoundary resetKey={fleet.sidebarRows} fallback={<ScreenFailed />}>
            <FollowingSidebar
              rows={fleet.sidebarRows}
              archivedRows={fleet.archivedRows}
              keptProjects={fleet.keptProjects}
              hosts={hosts}
              incompatibleHosts={fleet.incompatibleHosts}
              projectLabels={fleet.projectLabels}
              active={openSession}
              newChatActive={view.kind === "new"}
              optionsActive={view.kind === "options"}
              utilityActive={view.kind === "utility" && view.which !== "onboarding" ? view.which : null}
              accountActive={view.kind === "account"}
              canArchiveOpenConversation={openSession !== null}
              {...sidebarActions}
            />
            </ErrorBoundary>
          </SidebarFrame>
          <main className="cx-screen flex min-w-0 flex-1 flex-col" data-view={view.kind}>
            <ErrorBoundary fallback={null}>
              <AppUpdateBanner />
            </ErrorBoundary>
            <ErrorBoundary resetKey={view} fallback={<ScreenFailed />}>
              {screen}
            </ErrorBoundary>
            <ErrorBoundary fallback={null}>
              <StatusBar rows={followingRows} hosts={hosts} onOpenUsage={openUsage} />
            </ErrorBoundary>
          </main>
          {searchOpen && (
            <ChatSearch
              rows={fleet.sidebarRows}
              projectLabels={fleet.projectLabels}
              onOpen={actions.openConversation}
              onClose={() => setSearchOpen(false)}
              onOpenOptions={() => openOptions()}
              onOpenUtility={openUtility}
              onOpenUsage={() => openOptions("agents")}
              onNewChatIn={({ hostId, workspacePath, agent_info }) => goNewChat(preset(hostId, workspacePath, agent_info?.id))}
            />
          )}
          <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} />
          <ArchivePromptDialog prompt={actions.archivePrompt} onConfirm={actions.confirmArchive} onCancel={actions.cancelArchive} />
          <Toaster chatKey={openSession === null ? null : `${openSession.hostId}/${openSession.sessionId}`} />
        </div>
      </ConversationActionsContext.Provider>
    </FleetContext.Provider>
  );
}

/** The sidebar a step behind the root, marked open chat included: see `followingRows`. */
function FollowingSidebar(props: SidebarProps) {
  return <Sidebar {...useDeferredValue(props)} />;
}
