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
import { ErrorBoundary } from "../shared/ErrorBoundary";
import { UpdateBanner } from "../update/UpdateBanner";

/** A page that fails to draw shows an error card; the window and its navigation stay. */
const page = (name: string, element: JSX.Element) => <ErrorBoundary name={name}>{element}</ErrorBoundary>;

/** "/" opens the pairing page until a first session has connected, the connections page after. */
export function RootRedirect() {
  return <Navigate to={isOnboarded() ? "/connections" : "/pairing"} replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<RootRedirect />} />
      <Route element={<AppShell />}>
        <Route path="/connections" element={page("connections", <ConnectionsPage />)} />
        <Route path="/saved" element={page("saved", <SavedDevicesPage />)} />
        <Route path="/team" element={page("team", <TeamPage />)} />
        <Route path="/audit" element={page("audit", <AuditPage />)} />
        <Route path="/settings" element={page("settings", <SettingsPage />)} />
        <Route path="/pairing" element={page("pairing", <PairingPage />)} />
        <Route path="/login" element={page("login", <LoginPage />)} />
        <Route path="/register" element={page("register", <RegisterPage />)} />
        <Route path="/verify" element={page("verify", <VerifyPage />)} />
        <Route path="/reset" element={page("reset", <ResetPage />)} />
      </Route>
      <Route path="/session" element={page("session", <SessionPage />)} />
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
