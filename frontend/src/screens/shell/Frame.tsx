import { Navigate, Route, Routes } from "react-router";
import { DeviceProvider } from "../../hooks/useDevice";
import { AccountScreen } from "../account/AccountScreen";
import { AppsScreen } from "../apps/AppsScreen";
import { GameDetectionOnboarding } from "../apps/GameDetectionOnboarding";
import { DashboardScreen } from "../dashboard/DashboardScreen";
import { DiagnosticsScreen } from "../diagnostics/DiagnosticsScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { BottomNav } from "./BottomNav";
import { SignedInGate, SignedOutGate } from "./Gates";
import { LanguageGate } from "./LanguageGate";
import { LoginScreen } from "./LoginScreen";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";
import { TelemetryDriver } from "./TelemetryDriver";
import { Toast } from "./Toast";
import { UpdateDialog } from "./UpdateDialog";

const contentArea = "relative z-10 min-h-0 flex-1 overflow-y-auto";

/** The page's own window frame around whichever half (signed in or out) applies. */
export function Frame() {
  return (
    <div
      data-frame
      className="themed-bg flex h-screen flex-col overflow-hidden rounded-[var(--radius)] border bg-background font-theme-body"
    >
      <TitleBar />
      <Toast />
      <UpdateDialog />
      <SignedInGate>
        <LanguageGate />
        <DeviceProvider>
          <GameDetectionOnboarding />
          <TelemetryDriver />
          <div className={contentArea}>
            <Routes>
              <Route path="/" element={<DashboardScreen />} />
              <Route path="/apps" element={<AppsScreen />} />
              <Route path="/diagnostics" element={<DiagnosticsScreen />} />
              <Route path="/settings" element={<SettingsScreen />} />
              <Route path="/account" element={<AccountScreen />} />
              <Route path="/login" element={<Navigate to="/" replace />} />
              <Route path="/tunnel" element={<Navigate to="/" replace />} />
              <Route path="*" element={null} />
            </Routes>
          </div>
          <BottomNav />
          <StatusBar />
        </DeviceProvider>
      </SignedInGate>
      <SignedOutGate>
        <div className={contentArea}>
          <Routes>
            <Route path="/login" element={<LoginScreen />} />
            <Route path="*" element={<Navigate to="/login" replace />} />
          </Routes>
        </div>
      </SignedOutGate>
    </div>
  );
}
