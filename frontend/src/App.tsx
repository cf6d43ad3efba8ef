// The first screen, until the real screens arrive: the mark and the name, centred on the canvas.

// The bird of the page icon (scripts/make-favicon.mjs), on the same 32-unit square.
const BIRD =
  "M16 4.8 17.4 6.6 18.2 9 21.5 9.3 25.5 10.2 29 12.2 31.2 15 26.5 14.3 22.5 15.1 18.7 16.9 " +
  "18.3 22 19.8 27.2 16 28 12.2 27.2 13.7 22 13.3 16.9 9.5 15.1 5.5 14.3 0.8 15 3 12.2 6.5 10.2 " +
  "10.5 9.3 13.8 9 14.6 6.6Z";

export function App() {
  return (
    <main className="cx-app-shell flex flex-col items-center justify-center gap-4 bg-cx-canvas text-cx-text">
      <svg viewBox="0 0 32 32" aria-hidden="true" className="size-14 text-cx-orange cx-pop-in">
        <path d={BIRD} fill="currentColor" />
      </svg>
      <h1 className="text-[22px] font-semibold tracking-tight">Kestrane</h1>
    </main>
  );
}
