// The main window's script.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./shared";
import "./styles/tokens.css";
import { AuthProvider } from "./auth/AuthProvider";
import { initDeepLinks } from "./deeplinks";
import { AppRouter } from "./router/AppRouter";
import { initTheme } from "./theme";

initTheme();
void initDeepLinks();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AuthProvider>
      <AppRouter />
    </AuthProvider>
  </StrictMode>,
);
