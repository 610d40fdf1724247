import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import "./styles/fonts";
import "./styles/index.css";
import "./i18n";
import { startBridge } from "./api/bridge";
import { currentWindow } from "./api/plugins";
import "./stores/app-store";
import "./stores/apps-store";
import "./stores/match-test-store";
import "./stores/diagnostics-store";
import "./stores/update-store";
import { App } from "./App";
import { startConsoleMirror } from "./lib/console-mirror";
import { installCrashReporting } from "./lib/crash-report";
import { NavigationBreadcrumbs } from "./screens/shell/NavigationBreadcrumbs";

const crashReporting = installCrashReporting();
startBridge();
void startConsoleMirror();

// The window has no system frame: pressing on an element marked as drag region moves it.
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  if (e.target.hasAttribute("data-drag-region")) void currentWindow.startDragging().catch(() => {});
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrowserRouter>
      <NavigationBreadcrumbs navigated={crashReporting.navigated} />
      <App />
    </BrowserRouter>
  </StrictMode>,
);
