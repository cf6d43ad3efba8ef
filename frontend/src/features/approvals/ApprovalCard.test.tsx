import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ReactElement } from "react";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { ApprovalCard as Card, type ApprovalCardProps } from "./ApprovalCard";
import type { Decision } from "./types";

// The cards carry tooltips, which live inside the page's provider.
function ApprovalCard(props: ApprovalCardProps): ReactElement {
  return (
    <TooltipProvider>
      <Card {...props} />
    </TooltipProvider>
  );
}

function renderCard(props: Partial<ApprovalCardProps> & Pick<ApprovalCardProps, "request">) {
  const onRespond = vi.fn<(d: Decision) => void>();
  const view = render(<ApprovalCard capabilities={null} onRespond={onRespond} {...props} />);
  return { onRespond, ...view };
}

const button = (name: string) => screen.getByRole("button", { name });

describe("the approval card", () => {
  it("shows a command with its argument bounds and sends each decision", () => {
    const { onRespond } = renderCard({
      request: { id: "a1", subject: { type: "command", argv: ["rm", "-rf", "old dir"], cwd: "/work" }, reason: "Cleaning up" },
    });
    expect(screen.getByText("rm -rf 'old dir'")).toBeInTheDocument();
    expect(screen.getByText("in /work")).toBeInTheDocument();
    expect(screen.getByText("Wants to run a command")).toBeInTheDocument();
    for (const [name, decision] of [
      ["Allow once", { type: "allow", scope: { type: "once" } }],
      ["Allow always", { type: "allow", scope: { type: "session" } }],
      ["Deny", { type: "deny" }],
      ["Cancel turn", { type: "cancel_turn" }],
    ] as const) {
      fireEvent.click(button(name));
      expect(onRespond).toHaveBeenLastCalledWith(decision);
    }
  });

  it("offers remembered rules only where the chat can persist them", () => {
    const request = { id: "a1", subject: { type: "tool", name: "fetch", input: { url: "x" } }, suggestions: [{ rule: { tool: "fetch" }, label: "Always fetch" }] };
    const first = renderCard({ request });
    expect(screen.queryByRole("button", { name: "Always fetch" })).toBeNull();
    first.unmount();
    const { onRespond } = renderCard({ request, capabilities: { persist_rules: true } });
    fireEvent.click(button("Always fetch"));
    expect(onRespond).toHaveBeenCalledWith({ type: "allow", scope: { type: "persist", rule: { tool: "fetch" } } });
  });

  it.each([
    { name: "unknown capabilities", capabilities: null, disabled: false },
    { name: "a chat that cannot cancel", capabilities: { cancel_turn: false }, disabled: true },
    { name: "a chat that can", capabilities: { cancel_turn: true }, disabled: false },
  ])("Cancel turn with $name", ({ capabilities, disabled }) => {
    renderCard({ request: { id: "a", subject: { type: "command", argv: ["ls"] } }, capabilities });
    expect(button("Cancel turn").hasAttribute("disabled")).toBe(disabled);
  });

  it("answers a question with the chosen option", () => {
    const { onRespond } = renderCard({ request: { id: "q", subject: { type: "question", prompt: "Which one?", options: ["Left", "Right"] } } });
    fireEvent.click(button("Right"));
    expect(onRespond).toHaveBeenCalledWith({ type: "allow", scope: { type: "once" }, updated_input: "Right" });
  });

  it("a resolved or busy card takes no decision; a failed one shows the error", () => {
    const { rerender, onRespond } = renderCard({ request: { id: "a", subject: { type: "command", argv: ["ls"] } }, resolution: "allowed once" });
    expect(screen.getByText("allowed once")).toBeInTheDocument();
    for (const b of screen.getAllByRole("button")) expect(b).toBeDisabled();
    rerender(<ApprovalCard request={{ id: "a", subject: { type: "command", argv: ["ls"] } }} capabilities={null} busy onRespond={onRespond} />);
    expect(screen.getByText("sending…")).toBeInTheDocument();
    expect(button("Allow once")).toBeDisabled();
    rerender(<ApprovalCard request={{ id: "a", subject: { type: "command", argv: ["ls"] } }} capabilities={null} error="gateway said no" onRespond={onRespond} />);
    expect(screen.getByRole("alert")).toHaveTextContent("gateway said no");
    expect(button("Allow once")).toBeEnabled();
  });

  it("shows what it cannot draw as raw data, still with the decision buttons", () => {
    renderCard({ request: { id: "a", subject: { type: "hologram", beam: 3 } } });
    expect(screen.getByText("This item needs a newer app to display (kind: hologram).")).toBeInTheDocument();
    expect(screen.getByText(/"beam": 3/)).toBeInTheDocument();
    expect(button("Allow once")).toBeEnabled();
  });
});

const interaction = (request: Record<string, unknown>) => ({ id: "i1", subject: { type: "interaction", request: { title: "Setup", ...request } } });

describe("the interaction card", () => {
  it("takes a typed secret out of the form before the answer goes, and keeps it out when sending fails", () => {
    const sent: Decision[] = [];
    const { rerender } = render(
      <ApprovalCard
        request={interaction({
          kind: "form",
          schema: { type: "object", properties: { key: { type: "string", format: "password", title: "API key" }, user: { type: "string", title: "User" } }, required: ["key"] },
        })}
        capabilities={null}
        onRespond={(d) => sent.push(d)}
      />,
    );
    const key = screen.getByLabelText("API key *") as HTMLInputElement;
    fireEvent.change(key, { target: { value: "s3cret-token" } });
    fireEvent.change(screen.getByLabelText("User"), { target: { value: "ann" } });
    fireEvent.click(button("Submit"));
    expect(sent).toEqual([{ type: "allow", scope: { type: "once" }, updated_input: { answers: {}, fields: { key: "s3cret-token", user: "ann" } } }]);
    expect(key.value).toBe("");
    expect((screen.getByLabelText("User") as HTMLInputElement).value).toBe("ann");
    // The request failed: the card shows why, and the secret is still gone.
    rerender(
      <ApprovalCard
        request={interaction({
          kind: "form",
          schema: { type: "object", properties: { key: { type: "string", format: "password", title: "API key" }, user: { type: "string", title: "User" } }, required: ["key"] },
        })}
        capabilities={null}
        error="timed out"
        onRespond={(d) => sent.push(d)}
      />,
    );
    expect(screen.getByRole("alert")).toHaveTextContent("timed out");
    expect((screen.getByLabelText("API key *") as HTMLInputElement).value).toBe("");
    // Sending again sends no secret: the user would have to type it anew.
    fireEvent.click(button("Submit"));
    expect(sent[1]).toEqual({ type: "allow", scope: { type: "once" }, updated_input: { answers: {}, fields: { key: "", user: "ann" } } });
  });

  it("takes a secret free-text answer out too", () => {
    const onRespond = vi.fn();
    render(
      <ApprovalCard
        request={interaction({
          kind: "questions",
          questions: [{ id: "pin", prompt: "PIN", required: true, multiple: false, allow_custom: true, secret: true, options: [] }],
        })}
        capabilities={null}
        onRespond={onRespond}
      />,
    );
    const field = screen.getByLabelText("Other answer") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.change(field, { target: { value: "4321" } });
    fireEvent.click(button("Submit answers"));
    expect(onRespond).toHaveBeenCalledWith({ type: "allow", scope: { type: "once" }, updated_input: { answers: { pin: { selected: [], text: "4321" } }, fields: null } });
    expect(field.value).toBe("");
  });

  it("shows a validation message and sends nothing", () => {
    const onRespond = vi.fn();
    render(
      <ApprovalCard
        request={interaction({
          kind: "questions",
          questions: [{ id: "b", prompt: "Branch", required: true, multiple: false, allow_custom: false, secret: false, options: [{ id: "m", label: "main" }] }],
        })}
        capabilities={null}
        error="older failure"
        onRespond={onRespond}
      />,
    );
    fireEvent.click(button("Submit answers"));
    expect(screen.getByRole("alert")).toHaveTextContent("Branch requires an answer.");
    expect(onRespond).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("radio", { name: "main" }));
    fireEvent.click(button("Submit answers"));
    expect(onRespond).toHaveBeenCalledWith({ type: "allow", scope: { type: "once" }, updated_input: { answers: { b: { selected: ["m"] } }, fields: null } });
  });

  it.each([
    { feedback: "  tighten step 2  ", press: "Reject", want: { type: "deny", message: "tighten step 2" } },
    { feedback: "   ", press: "Reject", want: { type: "deny" } },
    {
      feedback: "  ship it ",
      press: "Approve plan",
      want: { type: "allow", scope: { type: "once" }, updated_input: { answers: {}, fields: null, feedback: "ship it" } },
    },
  ])("a plan: $press with feedback “$feedback”", ({ feedback, press, want }) => {
    const onRespond = vi.fn();
    render(<ApprovalCard request={interaction({ kind: "plan", message: "1. Do it" })} capabilities={null} onRespond={onRespond} />);
    expect(screen.getByText("Plan review")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Feedback (optional)"), { target: { value: feedback } });
    fireEvent.click(button(press));
    expect(onRespond).toHaveBeenCalledWith(want);
  });

  it.each([
    { name: "a form without schema", request: { kind: "form", schema: null }, line: "This form has no supported schema. You can skip it or cancel the turn.", submit: "Submit" },
    { name: "an authorization page that is not http(s)", request: { kind: "authorization", url: "javascript:alert(1)" }, line: "The authorization URL is not a valid http(s) address.", submit: "Continue" },
  ])("$name cannot be submitted, only skipped", ({ request, line, submit }) => {
    const onRespond = vi.fn();
    render(<ApprovalCard request={interaction(request)} capabilities={null} onRespond={onRespond} />);
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(button(submit)).toBeDisabled();
    fireEvent.click(button("Skip"));
    expect(onRespond).toHaveBeenCalledWith({ type: "deny" });
  });

  it("a nullable secret can be set to null, which empties and locks its input", () => {
    const onRespond = vi.fn();
    render(
      <ApprovalCard
        request={interaction({ kind: "form", schema: { type: "object", properties: { t: { type: ["string", "null"], format: "password", title: "Token" } } } })}
        capabilities={null}
        onRespond={onRespond}
      />,
    );
    const input = screen.getByLabelText("Token") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "abc" } });
    const group = input.parentElement as HTMLElement;
    fireEvent.click(within(group).getByRole("checkbox"));
    expect(input).toBeDisabled();
    expect(input.value).toBe("");
    fireEvent.click(button("Submit"));
    expect(onRespond).toHaveBeenCalledWith({ type: "allow", scope: { type: "once" }, updated_input: { answers: {}, fields: { t: null } } });
  });
});
