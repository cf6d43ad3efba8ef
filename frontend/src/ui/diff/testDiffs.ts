// Diff texts for the diff view's tests.

/** A diff adding one file of `n` lines. */
export function addedFile(path: string, n: number): string {
  const lines = Array.from({ length: n }, (_, i) => `+line ${i + 1}`);
  return [`diff --git a/${path} b/${path}`, "new file mode 100644", "--- /dev/null", `+++ b/${path}`, `@@ -0,0 +1,${n} @@`, ...lines, ""].join("\n");
}

export const MODIFIED = [
  "diff --git a/src/a.ts b/src/a.ts",
  "index 1111111..2222222 100644",
  "--- a/src/a.ts",
  "+++ b/src/a.ts",
  "@@ -1,4 +1,3 @@ function top()",
  " one",
  "-two",
  "-- not a header",
  "+TWO",
  " four",
  "@@ -10,2 +10,3 @@",
  " ten",
  "+\t\tdeep",
  " eleven",
  "",
].join("\n");
