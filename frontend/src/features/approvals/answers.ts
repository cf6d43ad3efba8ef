// The answers of an interaction's questions: what the inputs hold, how choosing and typing change
// them, their check, and the input sent back with the decision.

import { checkForm, type FormField, type FormValues } from "./form";
import type { Answer, InteractionInput, Question } from "./types";

/** What the inputs of one question hold. */
export type QuestionInput = { selected: string[]; text: string };
export type QuestionInputs = Record<string, QuestionInput>;

const EMPTY: QuestionInput = { selected: [], text: "" };

export function inputOf(inputs: QuestionInputs, id: string): QuestionInput {
  return inputs[id] ?? EMPTY;
}

/** Choosing an option: a single choice selects only it and clears the free text; a multiple one toggles. */
export function chooseOption(inputs: QuestionInputs, question: Question, optionId: string): QuestionInputs {
  const current = inputOf(inputs, question.id);
  if (!question.multiple) return { ...inputs, [question.id]: { selected: [optionId], text: "" } };
  const selected = current.selected.includes(optionId)
    ? current.selected.filter((s) => s !== optionId)
    : [...current.selected, optionId];
  return { ...inputs, [question.id]: { ...current, selected } };
}

/** Typing free text: a single choice loses its selection; a multiple one keeps it. */
export function typeAnswer(inputs: QuestionInputs, question: Question, text: string): QuestionInputs {
  const current = inputOf(inputs, question.id);
  return { ...inputs, [question.id]: { selected: question.multiple ? current.selected : [], text } };
}

/** The first problem with the answers, in question order, or null. */
export function checkAnswers(questions: readonly Question[], inputs: QuestionInputs): string | null {
  for (const q of questions) {
    const { selected, text } = inputOf(inputs, q.id);
    const typed = text.trim() !== "";
    if (q.required && selected.length === 0 && !typed) return `${q.prompt} requires an answer.`;
    if (!q.multiple && selected.length > 0 && typed) return `${q.prompt} accepts one option or a custom answer, not both.`;
  }
  return null;
}

/** Every question's answer; the free text goes as typed when it is not blank. */
export function answersOf(questions: readonly Question[], inputs: QuestionInputs): Record<string, Answer> {
  const out: Record<string, Answer> = {};
  for (const q of questions) {
    const { selected, text } = inputOf(inputs, q.id);
    out[q.id] = text.trim() === "" ? { selected: [...selected] } : { selected: [...selected], text };
  }
  return out;
}

/** The answers with the free text of secret questions emptied. */
export function withoutSecretAnswers(questions: readonly Question[], inputs: QuestionInputs): QuestionInputs {
  let changed = false;
  const out = { ...inputs };
  for (const q of questions) {
    const current = inputs[q.id];
    if (!q.secret || current === undefined || current.text === "") continue;
    out[q.id] = { ...current, text: "" };
    changed = true;
  }
  return changed ? out : inputs;
}

export type SubmitCheck = { ok: true; input: InteractionInput } | { ok: false; message: string };

/** The checks of a submit, in order, and the input that goes with "allow once". */
export function submission(
  questions: readonly Question[],
  inputs: QuestionInputs,
  form: { fields: readonly FormField[]; values: FormValues } | null,
  feedback: string,
): SubmitCheck {
  const problem = checkAnswers(questions, inputs);
  if (problem !== null) return { ok: false, message: problem };
  let fields: unknown = null;
  if (form !== null) {
    const checked = checkForm(form.fields, form.values);
    if (!checked.ok) return { ok: false, message: checked.message };
    fields = checked.value;
  }
  const input: InteractionInput = { answers: answersOf(questions, inputs), fields };
  const trimmed = feedback.trim();
  if (trimmed !== "") input.feedback = trimmed;
  return { ok: true, input };
}
