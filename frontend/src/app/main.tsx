import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { queryClient } from "./queryClient";
import { startPage } from "./startup";
import { inShell } from "../platform/bridge/ipc";
import { installErrorReports, Telemetry } from "../platform/telemetry";
import "../ui/styles/index.css";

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
