import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { ColorTheme } from "./theme";
import "./styles/index.css";

const container = document.getElementById("root");
if (container === null) throw new Error("the page has no #root element");

createRoot(container).render(
  <StrictMode>
    <ColorTheme appearance="system">
      <App />
    </ColorTheme>
  </StrictMode>,
);
