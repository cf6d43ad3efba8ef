// The card of an interaction: questions to answer, a plan to approve, a form to fill in or an
// authorization page to visit. Its inputs live as long as the card (one per approval id). Secrets
// the user typed are taken out of the card's state before the answer is sent, so they are gone
// whether the request then succeeds or fails.

import { useMemo, type ReactNode } from "react";
import { useRowState } from "../../model/transcript/rowState";
import { openExternal } from "../../platform/bridge/links";
import { Button } from "../../ui/controls/Button";
import { chooseOption, inputOf, submission, typeAnswer, withoutSecretAnswers, type QuestionInputs } from "./answers";
import { CancelTurnButton, CardFrame, CardStatus } from "./CardParts";
import { FormFields } from "./FormFields";
import { initialValues, readForm, withoutSecrets, type FormValues } from "./form";
import { INTERACTION_KINDS, validAuthorizationUrl } from "./subjects";
import { allowOnce, cancelTurn, deny, type ApprovalCapabilities, type Decision, type InteractionRequest, type Question, decodeQuestions } from "./types";

export type InteractionCardProps = {
  request: InteractionRequest;
  /** Names the card's answers in the chat's row store (the approval request's id). */
  stateKey: string;
  reason?: string;
  resolution?: string;
  capabilities: ApprovalCapabilities;
  busy?: boolean;
  error?: string;
  onRespond: (decision: Decision) => void;
  /** How a plan's message is drawn (the Markdown view); plain wrapped text without it. */
  renderMarkdown?: (text: string) => ReactNode;
};

const questionsOf = (request: InteractionRequest): Question[] => decodeQuestions(request.questions);

function QuestionGroup({
  question,
  inputs,
  disabled,
  onChange,
}: {
  question: Question;
  inputs: QuestionInputs;
  disabled: boolean;
  onChange: (next: QuestionInputs) => void;
}) {
  const value = inputOf(inputs, question.id);
  const name = `question-${question.id}`;
  const options = Array.isArray(question.options) ? question.options : [];
  return (
    <fieldset className="flex flex-col gap-1.5">
      <legend className="mb-1 font-medium">
        {question.prompt}
        {question.required ? " *" : ""}
      </legend>
      {options.map((option) => (
        <label key={option.id} className="flex items-start gap-2">
          <input
            type={question.multiple ? "checkbox" : "radio"}
            name={name}
            className="mt-[3px]"
            disabled={disabled}
            checked={value.selected.includes(option.id)}
            onChange={() => onChange(chooseOption(inputs, question, option.id))}
          />
          <span className="flex flex-col">
            <span>{option.label}</span>
            {option.description !== undefined && option.description !== "" && (
              <span className="text-[12px] text-cx-text-3">{option.description}</span>
            )}
          </span>
        </label>
      ))}
      {question.allow_custom && (
        <input
          type={question.secret ? "password" : "text"}
          aria-label="Other answer"
          placeholder="Other answer"
          autoComplete="off"
          disabled={disabled}
          value={value.text}
          onChange={(event) => onChange(typeAnswer(inputs, question, event.target.value))}
          className="h-7 rounded-md border border-cx-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue"
        />
      )}
    </fieldset>
  );
}

export function InteractionCard({
  request,
  stateKey,
  reason = "",
  resolution,
  capabilities,
  busy = false,
  error,
  onRespond,
  renderMarkdown,
}: InteractionCardProps) {
  const kind = INTERACTION_KINDS[request.kind] ?? { label: "Needs your input", submit: "Submit", second: "Skip" };
  const questions = useMemo(() => questionsOf(request), [request]);
  const fields = useMemo(() => (request.kind === "form" ? readForm(request.schema) : null), [request]);
  // Kept outside the row: what the user typed is still there when the row scrolls back in.
  const [inputs, setInputs] = useRowState<QuestionInputs>(`answers:${stateKey}`, {});
  const [values, setValues] = useRowState<FormValues>(`form:${stateKey}`, () => (fields === null ? {} : initialValues(fields)));
  const [feedback, setFeedback] = useRowState(`feedback:${stateKey}`, "");
  const [problem, setProblem] = useRowState<string | null>(`problem:${stateKey}`, null);

  const resolved = resolution !== undefined;
  const locked = resolved || busy;
  const schemaless = request.kind === "form" && fields === null;
  const url = typeof request.url === "string" ? request.url : "";
  const urlOk = validAuthorizationUrl(url);
  const canSubmit = !locked && !schemaless && (request.kind !== "authorization" || urlOk);

  const submit = () => {
    const checked = submission(questions, inputs, fields === null ? null : { fields, values }, feedback);
    if (!checked.ok) {
      setProblem(checked.message);
      return;
    }
    setProblem(null);
    // Secrets leave the card before the answer goes out.
    setInputs(withoutSecretAnswers(questions, inputs));
    if (fields !== null) setValues(withoutSecrets(fields, values));
    onRespond(allowOnce(checked.input));
  };

  const second = () => {
    const trimmed = feedback.trim();
    onRespond(deny(trimmed === "" ? undefined : trimmed));
  };

  const message = typeof request.message === "string" ? request.message : "";
  return (
    <CardFrame title={typeof request.title === "string" ? request.title : ""} kind={kind.label} resolution={resolution} label={typeof request.title === "string" && request.title !== "" ? request.title : kind.label}>
      {message !== "" &&
        (request.kind === "plan" && renderMarkdown !== undefined ? (
          <div>{renderMarkdown(message)}</div>
        ) : (
          <p className="whitespace-pre-wrap">{message}</p>
        ))}
      {questions.map((q) => (
        <QuestionGroup key={q.id} question={q} inputs={inputs} disabled={locked} onChange={setInputs} />
      ))}
      {fields !== null && <FormFields fields={fields} values={values} disabled={locked} onChange={setValues} />}
      {schemaless && <p className="text-cx-red">This form has no supported schema. You can skip it or cancel the turn.</p>}
      {request.kind === "authorization" &&
        (urlOk ? (
          <div>
            <Button size={26} disabled={locked} onClick={() => void openExternal(url)}>
              Open authorization page
            </Button>
          </div>
        ) : (
          url !== "" && <p className="text-cx-red">The authorization URL is not a valid http(s) address.</p>
        ))}
      {request.kind === "plan" && (
        <label className="flex flex-col gap-1">
          <span className="text-[12.5px] text-cx-text-2">Feedback (optional)</span>
          <textarea
            rows={3}
            aria-label="Feedback (optional)"
            disabled={locked}
            value={feedback}
            onChange={(event) => setFeedback(event.target.value)}
            className="rounded-md border border-cx-border bg-cx-card px-2 py-1 text-[13px] outline-none focus:border-cx-blue"
          />
        </label>
      )}
      {reason !== "" && <p className="text-[12.5px] text-cx-text-2 italic">{reason}</p>}
      <div className="flex flex-wrap items-center gap-1.5 pt-1">
        <Button size={26} variant={canSubmit ? "primary" : "secondary"} disabled={!canSubmit} onClick={submit}>
          {kind.submit}
        </Button>
        <Button size={26} disabled={locked} onClick={second}>
          {kind.second}
        </Button>
        <CancelTurnButton disabled={locked} capabilities={capabilities} onPress={() => onRespond(cancelTurn())} />
      </div>
      <CardStatus error={problem ?? error} busy={busy} />
    </CardFrame>
  );
}

