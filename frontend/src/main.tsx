import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { queryClient } from "./app/queryClient";
import { startPage } from "./app/startup";
import { inShell } from "./bridge/ipc";
import { installErrorReports, Telemetry } from "./telemetry";
import "./styles/index.css";

if (inShell) installErrorReports();
startPage();

const container = document.getElementById("root");
if (container === null) throw new Error("the page has no #root element");

createRoot(container).render(
  <StrictMode>
    <App client={queryClient} />
    <Telemetry />
  </StrictMode>,
);
