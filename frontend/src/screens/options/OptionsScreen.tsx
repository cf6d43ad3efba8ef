// The Options screen: the tab strip in the screen bar, the selected tab's panel below it, and the
// ways a tab is chosen (a click, the keyboard, a request from elsewhere in the page).

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { AccountSection } from "../../features/account";
import { ScreenBar } from "../../ui/controls/ScreenBar";
import type { FleetFocus } from "../../platform/connection/useGatewayEvents";
import { isOverlayOpen } from "../../model/nav/overlay";
import { useLatest } from "../../shared/latest";
import { isComposingKey } from "../../model/shortcuts/keys";
import { useModifierReveal } from "../../model/shortcuts/reveal";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useNarrow } from "../../ui/controls/media";
import { SettingsSection } from "../../ui/controls/Settings";
import { AgentsList } from "../../features/agents";
import { SkillsTab } from "../../features/skills";
import { UsageSummary } from "../../features/usageSummary";
import { CollaborationTab } from "./CollaborationTab";
import { GeneralTab } from "./GeneralTab";
import { IntegrationsTab } from "./IntegrationsTab";
import { MachinesTab, useMachinesTabState, type MachinesTabState } from "./MachinesTab";
import { NotificationsTab } from "./NotificationsTab";
import {
  OPTIONS_TABS,
  isTextField,
  letterIndex,
  optionsTabId,
  stepTab,
  stripFades,
  stripScrollFor,
  tabForKey,
  tabKeyShortcuts,
  tabShortcutText,
  type OptionsTab,
} from "./tabs";
import type { OptionsTabId, OptionsTabProps } from "../../model/options/types";

export type OptionsRequest = { tab: string; intent?: string; nonce: number };

export type OptionsScreenProps = Omit<OptionsTabProps, "onOpenAgents"> & {
  request: OptionsRequest | null;
  focus: FleetFocus | null;
  onFocusHandled: () => void;
  onBack: () => void;
  onOpenShortcuts: () => void;
};

// The "add" intent of a request is carried out once per nonce for the page's life: coming back to
// Options with the same request does not reopen a form the user closed.
let handledAddNonce: number | null = null;

/** For tests: forgets which "add" request was carried out. */
export function resetHandledAddRequest(): void {
  handledAddNonce = null;
}

type ScrollTarget = { tab: OptionsTabId; elementId: string; then?: () => void };

const SCROLL_WAIT_MS = 5000;

/** Scrolls the element to the centre once it exists, giving up after a while. */
function scrollWhenPresent(elementId: string, done: () => void): () => void {
  const run = () => {
    const element = document.getElementById(elementId);
    if (element === null) return false;
    element.scrollIntoView({ block: "center", behavior: "smooth" });
    done();
    return true;
  };
  if (run()) return () => {};
  const observer = new MutationObserver(() => {
    if (run()) stop();
  });
  const timer = setTimeout(() => {
    stop();
    done();
  }, SCROLL_WAIT_MS);
  const stop = () => {
    observer.disconnect();
    clearTimeout(timer);
  };
  observer.observe(document.body, { childList: true, subtree: true });
  return stop;
}

export function OptionsScreen(props: OptionsScreenProps) {
  const { request, focus, onFocusHandled, onBack } = props;
  const [tab, setTab] = useState<OptionsTabId>(() => optionsTabId(request?.tab) ?? "general");
  const [scrollTarget, setScrollTarget] = useState<ScrollTarget | null>(null);
  const machines = useMachinesTabState(props.hosts);
  const { openAdd } = machines;
  const latestTab = useLatest(tab);

  // A new request chooses its tab; an "add" intent opens the form for adding a machine.
  useEffect(() => {
    if (request === null) return;
    const requested = optionsTabId(request.tab);
    if (requested !== null) setTab(requested);
    if (request.intent === "add" && request.nonce !== handledAddNonce) {
      handledAddNonce = request.nonce;
      openAdd();
      setScrollTarget({ tab: requested ?? "sandboxes", elementId: "options-add-machine" });
    }
  }, [request, openAdd]);

  // A machine's card asked for from elsewhere (a notification, a blocked gateway).
  useEffect(() => {
    if (focus === null) return;
    const target: OptionsTabId = focus.agents ? "agents" : "sandboxes";
    setTab(target);
    setScrollTarget({
      tab: target,
      elementId: (focus.agents ? "agents-card-" : "fleet-card-") + focus.hostId,
      then: onFocusHandled,
    });
  }, [focus, onFocusHandled]);

  useEffect(() => {
    if (scrollTarget === null || scrollTarget.tab !== tab) return;
    return scrollWhenPresent(scrollTarget.elementId, () => {
      setScrollTarget((current) => (current === scrollTarget ? null : current));
      scrollTarget.then?.();
    });
  }, [scrollTarget, tab]);

  const openAgentsFor = useCallback((hostId: string) => {
    setTab("agents");
    setScrollTarget({ tab: "agents", elementId: "agents-card-" + hostId });
  }, []);

  // The tab shortcuts, on the window while the screen shows.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || isComposingKey(event) || isOverlayOpen()) return;
      const next = tabForKey(event, latestTab.current, { mac: isMac, inTextField: isTextField(document.activeElement) });
      if (next === null) return;
      event.preventDefault();
      event.stopPropagation();
      setTab(next);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [latestTab]);

  const tabProps: OptionsTabProps = { ...props, onOpenAgents: openAgentsFor };
  const narrow = useNarrow();
  return (
    <>
      <ScreenBar back={{ onClick: onBack }} title={narrow ? undefined : "Options"}>
        <TabStrip tab={tab} onSelect={setTab} narrow={narrow} />
      </ScreenBar>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div
          key={tab}
          role="tabpanel"
          id={"options-panel-" + tab}
          aria-labelledby={"options-tab-" + tab}
          className="cx-tab-in mx-auto flex w-full max-w-[720px] flex-col gap-2 px-4 py-4"
        >
          <TabContent tab={tab} props={tabProps} screen={props} machines={machines} />
        </div>
      </div>
    </>
  );
}

function TabContent({
  tab,
  props,
  screen,
  machines,
}: {
  tab: OptionsTabId;
  props: OptionsTabProps;
  screen: OptionsScreenProps;
  machines: MachinesTabState;
}): ReactNode {
  switch (tab) {
    case "general":
      return <GeneralTab onOpenShortcuts={screen.onOpenShortcuts} />;
    case "notifications":
      return <NotificationsTab {...props} />;
    case "sandboxes":
      return <MachinesTab {...props} state={machines} />;
    case "agents":
      return <AgentsTab props={props} />;
    case "collaboration":
      return <CollaborationTab {...props} />;
    case "skills":
      return <SkillsTab {...props} />;
    case "integrations":
      return <IntegrationsTab {...props} />;
    case "account":
      return <AccountSection />;
  }
}

function AgentsTab({ props }: { props: OptionsTabProps }) {
  return (
    <>
      <SettingsSection title="Agents" subtitle="Every agent on your machines, with the usage each one reports.">
        <AgentsList {...props} />
      </SettingsSection>
      <UsageSummary hosts={props.hosts} hostConn={props.hostConn} />
    </>
  );
}

function TabStrip({ tab, onSelect, narrow }: { tab: OptionsTabId; onSelect: (tab: OptionsTabId) => void; narrow: boolean }) {
  const strip = useRef<HTMLDivElement>(null);
  const buttons = useRef(new Map<OptionsTabId, HTMLButtonElement>());
  const [marker, setMarker] = useState<{ left: number; width: number } | null>(null);
  const [fades, setFades] = useState({ start: false, end: false });
  const scrolledOnce = useRef(false);
  const reveal = useModifierReveal() && !isPhoneOrTablet;

  const select = (next: OptionsTabId, focus: boolean) => {
    onSelect(next);
    if (focus) buttons.current.get(next)?.focus();
  };

  const onKeyDown = (event: ReactKeyboardEvent) => {
    let next: OptionsTabId | null = null;
    if (event.key === "ArrowRight") next = stepTab(tab, 1);
    else if (event.key === "ArrowLeft") next = stepTab(tab, -1);
    else if (event.key === "Home") next = OPTIONS_TABS[0]!.id;
    else if (event.key === "End") next = OPTIONS_TABS[OPTIONS_TABS.length - 1]!.id;
    if (next === null) return;
    event.preventDefault();
    select(next, true);
  };

  const measureFades = useCallback(() => {
    const el = strip.current;
    if (el !== null) setFades(stripFades(el));
  }, []);

  useLayoutEffect(() => {
    const button = buttons.current.get(tab);
    if (button === undefined) return;
    setMarker({ left: button.offsetLeft + 10, width: Math.max(0, button.offsetWidth - 20) });
    // Any window too narrow for every tab (the phone layout, or a desktop window with the sidebar
    // open) scrolls the strip itself; otherwise the whole screen would slide sideways.
    const el = strip.current;
    if (el === null) return;
    const left = stripScrollFor(el, button);
    if (left !== el.scrollLeft) el.scrollTo({ left, behavior: scrolledOnce.current ? "smooth" : "auto" });
    scrolledOnce.current = true;
    measureFades();
  }, [tab, measureFades]);

  useEffect(() => {
    window.addEventListener("resize", measureFades);
    return () => window.removeEventListener("resize", measureFades);
  }, [measureFades]);

  const fadeMask =
    narrow && (fades.start || fades.end)
      ? `linear-gradient(to right, ${fades.start ? "transparent" : "black"}, black 28px, black calc(100% - 28px), ${fades.end ? "transparent" : "black"})`
      : undefined;
  return (
    <div
      ref={strip}
      role="tablist"
      aria-label="Options sections"
      onKeyDown={onKeyDown}
      onScroll={measureFades}
      style={fadeMask === undefined ? undefined : { maskImage: fadeMask, WebkitMaskImage: fadeMask }}
      className={`cx-no-drag relative flex min-w-0 flex-1 items-center gap-0.5 overflow-x-auto [scrollbar-width:none] [&::-webkit-scrollbar]:hidden ${narrow ? "" : "ml-2"}`}
    >
      {OPTIONS_TABS.map((t) => (
        <TabButton
          key={t.id}
          tab={t}
          selected={t.id === tab}
          reveal={reveal}
          onClick={() => select(t.id, false)}
          buttonRef={(el) => {
            if (el === null) buttons.current.delete(t.id);
            else buttons.current.set(t.id, el);
          }}
        />
      ))}
      {marker !== null && (
        <span
          aria-hidden
          className="pointer-events-none absolute bottom-0 left-0 h-[2px] rounded-full bg-cx-text transition-[transform,width] duration-[220ms] ease-[cubic-bezier(0.2,0.7,0.2,1)] motion-reduce:transition-none"
          style={{ width: marker.width, transform: `translateX(${marker.left}px)` }}
        />
      )}
    </div>
  );
}

function TabButton({
  tab,
  selected,
  reveal,
  onClick,
  buttonRef,
}: {
  tab: OptionsTab;
  selected: boolean;
  reveal: boolean;
  onClick: () => void;
  buttonRef: (el: HTMLButtonElement | null) => void;
}) {
  const at = reveal ? letterIndex(tab.label, tab.letter) : -1;
  const label =
    at < 0 ? (
      tab.label
    ) : (
      <>
        {tab.label.slice(0, at)}
        <span className="underline underline-offset-2">{tab.label[at]}</span>
        {tab.label.slice(at + 1)}
      </>
    );
  const button = (
    <button
      ref={buttonRef}
      type="button"
      role="tab"
      id={"options-tab-" + tab.id}
      aria-selected={selected}
      aria-controls={"options-panel-" + tab.id}
      aria-keyshortcuts={isPhoneOrTablet ? undefined : tabKeyShortcuts(tab.letter, isMac)}
      tabIndex={selected ? 0 : -1}
      onClick={onClick}
      className={`h-[30px] shrink-0 rounded-md px-2.5 text-[13px] whitespace-nowrap ${selected ? "font-medium text-cx-text" : "text-cx-text-2 hover:text-cx-text"}`}
    >
      {label}
    </button>
  );
  if (isPhoneOrTablet) return button;
  return <Tooltip content={tabShortcutText(tab.letter, isMac)}>{button}</Tooltip>;
}
