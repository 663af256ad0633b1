import { HashRouter, Navigate, Route, Routes } from "react-router-dom";
import { AppShell } from "../layout/AppShell";
import { isOnboarded } from "../onboarding";
import { ConnectionsPage } from "../pages/ConnectionsPage";
import { PairingPage } from "../pages/PairingPage";
import { SavedDevicesPage } from "../pages/SavedDevicesPage";
import { SessionPage } from "../pages/SessionPage";
import { SettingsPage } from "../pages/SettingsPage";
import { AuditPage, TeamPage } from "../pages/TeamPage";
import { LoginPage } from "../pages/account/LoginPage";
import { RegisterPage, ResetPage, VerifyPage } from "../pages/account/AccountFrames";
import { UpdateBanner } from "../update/UpdateBanner";

/** "/" opens the pairing page until a first session has connected, the connections page after. */
export function RootRedirect() {
  return <Navigate to={isOnboarded() ? "/connections" : "/pairing"} replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<RootRedirect />} />
      <Route element={<AppShell />}>
        <Route path="/connections" element={<ConnectionsPage />} />
        <Route path="/saved" element={<SavedDevicesPage />} />
        <Route path="/team" element={<TeamPage />} />
        <Route path="/audit" element={<AuditPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/pairing" element={<PairingPage />} />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
        <Route path="/verify" element={<VerifyPage />} />
        <Route path="/reset" element={<ResetPage />} />
      </Route>
      <Route path="/session" element={<SessionPage />} />
      <Route path="*" element={<Navigate to="/connections" replace />} />
    </Routes>
  );
}

export function AppRouter() {
  return (
    <HashRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <AppRoutes />
      <UpdateBanner />
    </HashRouter>
  );
}
