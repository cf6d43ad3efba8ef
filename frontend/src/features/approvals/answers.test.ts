import { describe, expect, it } from "vitest";
import { chooseOption, submission, typeAnswer, withoutSecretAnswers, type QuestionInputs } from "./answers";
import { readForm } from "./form";
import type { Question } from "./types";

const question = (id: string, over: Partial<Question> = {}): Question => ({
  id,
  prompt: `Question ${id}`,
  required: false,
  multiple: false,
  allow_custom: true,
  secret: false,
  options: [
    { id: `${id}1`, label: "One" },
    { id: `${id}2`, label: "Two" },
  ],
  ...over,
});

describe("question inputs", () => {
  it("a single choice selects only one option and clears its text; typing clears the selection", () => {
    const q = question("a");
    let inputs: QuestionInputs = typeAnswer({}, q, "custom");
    inputs = chooseOption(inputs, q, "a1");
    expect(inputs.a).toEqual({ selected: ["a1"], text: "" });
    inputs = chooseOption(inputs, q, "a2");
    expect(inputs.a).toEqual({ selected: ["a2"], text: "" });
    inputs = typeAnswer(inputs, q, "mine");
    expect(inputs.a).toEqual({ selected: [], text: "mine" });
  });

  it("a multiple choice toggles and keeps its text beside the options", () => {
    const q = question("m", { multiple: true });
    let inputs = chooseOption({}, q, "m1");
    inputs = typeAnswer(inputs, q, "also this");
    inputs = chooseOption(inputs, q, "m2");
    inputs = chooseOption(inputs, q, "m1");
    expect(inputs.m).toEqual({ selected: ["m2"], text: "also this" });
  });
});

describe("submitting an interaction", () => {
  it.each([
    {
      name: "no questions",
      questions: [],
      inputs: {},
      want: { ok: true, input: { answers: {}, fields: null } },
    },
    {
      name: "a required question left empty",
      questions: [question("a", { required: true, prompt: "Which branch?" })],
      inputs: { a: { selected: [], text: "  " } },
      want: { ok: false, message: "Which branch? requires an answer." },
    },
    {
      name: "a single choice holding both (filled some other way)",
      questions: [question("a", { prompt: "Pick" })],
      inputs: { a: { selected: ["a1"], text: "other" } },
      want: { ok: false, message: "Pick accepts one option or a custom answer, not both." },
    },
    {
      name: "every question has a key; free text goes untrimmed only when not blank",
      questions: [question("a"), question("b", { multiple: true }), question("c")],
      inputs: { b: { selected: ["b1", "b2"], text: " yes " }, c: { selected: ["c2"], text: "   " } },
      want: {
        ok: true,
        input: { answers: { a: { selected: [] }, b: { selected: ["b1", "b2"], text: " yes " }, c: { selected: ["c2"] } }, fields: null },
      },
    },
  ])("$name", ({ questions, inputs, want }) => {
    expect(submission(questions, inputs as QuestionInputs, null, "")).toEqual(want);
  });

  it("checks questions before the form, and sends the form's value", () => {
    const fields = readForm({ type: "object", properties: { n: { type: "integer", title: "Count" } }, required: ["n"] }) ?? [];
    const q = question("a", { required: true, prompt: "Why" });
    expect(submission([q], {}, { fields, values: { n: "x" } }, "")).toEqual({ ok: false, message: "Why requires an answer." });
    expect(submission([q], { a: { selected: ["a1"], text: "" } }, { fields, values: { n: "x" } }, "")).toEqual({
      ok: false,
      message: "Count must be a valid integer.",
    });
    expect(submission([], {}, { fields, values: { n: "4" } }, "")).toEqual({ ok: true, input: { answers: {}, fields: { n: 4 } } });
  });

  it.each([
    { feedback: "  looks fine \n", want: { answers: {}, fields: null, feedback: "looks fine" } },
    { feedback: " \n ", want: { answers: {}, fields: null } },
  ])("plan feedback $feedback", ({ feedback, want }) => {
    expect(submission([], {}, null, feedback)).toEqual({ ok: true, input: want });
  });

  it("the free text of a secret question leaves the inputs", () => {
    const secret = question("s", { secret: true });
    const plain = question("p");
    const inputs: QuestionInputs = { s: { selected: [], text: "pin 1234" }, p: { selected: [], text: "visible" } };
    expect(withoutSecretAnswers([secret, plain], inputs)).toEqual({ s: { selected: [], text: "" }, p: { selected: [], text: "visible" } });
  });
});
