// The element picker as the preview's pages run it: put in at the start of every document of the
// main frame, off until the app starts it. It reaches the app only through the picker's one
// command; the page it runs in gets no bridge of the app's.

#include "preview/preview.hpp"

namespace preview {

// Returns a fixed piece of JavaScript that lets a person point at an element and sends back a
// description of it. The script defines a frozen object whose start and stop add and remove
// capture listeners on the window; both are guarded by one flag, so a repeated call does nothing.
// While it is on, mouse movement places a single outline box, which ignores pointer events so that
// it does not become the target itself. A click or Escape first stops the picker and then sends a
// report, null for Escape; stop by itself sends none.
std::string const& picker_script()
{
    // The delimiter JS is needed because the script contains a closing parenthesis followed by a
    // quote, in its nth-of-type line, which would end a raw string without one. The 500 in the
    // script repeats PICK_TEXT_LIMIT by hand, so the two need changing together. Array.from splits
    // the text by code point, so the cut does not halve a surrogate pair. A selector climbs at
    // most five elements and ends early at one with an id: the second button in a div with id
    // "bar" gives "div#bar > button:nth-of-type(2)".
    static std::string const script = R"JS((() => {
  if (window.__kestranePicker) return;
  // Taken before the page's own scripts run, so that a page cannot redirect the report.
  const post = window.fetch.bind(window);
  const send = (report) => {
    try {
      post("ipc://localhost/" + encodeURIComponent("plugin:preview-pick|picked"), {
        method: "POST",
        body: JSON.stringify({ pick: report }),
        headers: { "Content-Type": "application/json" },
      }).catch(() => {});
    } catch (e) {}
  };
  const part = (el) => {
    const tag = el.tagName.toLowerCase();
    if (el.id) return tag + "#" + CSS.escape(el.id);
    let out = tag;
    const classes = Array.from(el.classList).filter((c) => !/^[0-9]/.test(c)).slice(0, 2);
    for (const c of classes) out += "." + CSS.escape(c);
    const parent = el.parentElement;
    if (parent) {
      const same = Array.from(parent.children).filter((c) => c.tagName === el.tagName);
      if (same.length > 1) out += ":nth-of-type(" + (same.indexOf(el) + 1) + ")";
    }
    return out;
  };
  const selectorOf = (el) => {
    const parts = [];
    let node = el;
    while (node && node.nodeType === Node.ELEMENT_NODE && node !== document.documentElement && parts.length < 5) {
      parts.unshift(part(node));
      if (node.id) break;
      node = node.parentElement;
    }
    return parts.join(" > ");
  };
  let on = false;
  let box = null;
  const outline = (el) => {
    if (!box) {
      box = document.createElement("div");
      box.style.cssText = "position:fixed;pointer-events:none;z-index:2147483647;border:2px solid #3b82f6;background:rgba(59,130,246,.12);border-radius:2px;box-sizing:border-box;transition:all 40ms linear";
      document.documentElement.appendChild(box);
    }
    const r = el.getBoundingClientRect();
    box.style.left = r.left + "px";
    box.style.top = r.top + "px";
    box.style.width = r.width + "px";
    box.style.height = r.height + "px";
  };
  const swallow = (e) => {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
  };
  const onMove = (e) => {
    if (e.target instanceof Element) outline(e.target);
  };
  const onClick = (e) => {
    swallow(e);
    const el = e.target instanceof Element ? e.target : null;
    stop();
    if (!el) {
      send(null);
      return;
    }
    const r = el.getBoundingClientRect();
    const raw = el.innerText || el.textContent || "";
    const text = Array.from(raw.replace(/\s+/g, " ").trim()).slice(0, 500).join("");
    const report = {
      selector: selectorOf(el),
      tag: el.tagName.toLowerCase(),
      text,
      rect: { x: r.left, y: r.top, width: r.width, height: r.height },
    };
    // A timer, not an animation frame (a hidden window runs none): the outline has left the
    // screen by the time the app takes its snapshot.
    setTimeout(() => {
      report.viewport = { width: window.innerWidth, height: window.innerHeight };
      send(report);
    }, 50);
  };
  const onKey = (e) => {
    if (e.key !== "Escape") return;
    swallow(e);
    stop();
    send(null);
  };
  const swallowed = ["pointerdown", "pointerup", "mousedown", "mouseup", "dblclick", "contextmenu"];
  const start = () => {
    if (on) return;
    on = true;
    document.documentElement.style.cursor = "crosshair";
    window.addEventListener("mousemove", onMove, true);
    window.addEventListener("click", onClick, true);
    window.addEventListener("keydown", onKey, true);
    for (const name of swallowed) window.addEventListener(name, swallow, true);
  };
  const stop = () => {
    if (!on) return;
    on = false;
    document.documentElement.style.cursor = "";
    window.removeEventListener("mousemove", onMove, true);
    window.removeEventListener("click", onClick, true);
    window.removeEventListener("keydown", onKey, true);
    for (const name of swallowed) window.removeEventListener(name, swallow, true);
    if (box) box.remove();
    box = null;
  };
  Object.defineProperty(window, "__kestranePicker", { value: Object.freeze({ start, stop }) });
})();)JS";
    // The static is built on the first call, once even with several threads, and lives until the
    // program ends, so callers may keep the reference.
    return script;
}

}
