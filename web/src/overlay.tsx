// The overlay window's page: a red frame around the shared screen and a small badge.
// It takes no input; every mouse event passes through to the windows below.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import "./shared";
import "./styles/overlay.css";

export function OverlayPage() {
  const { t } = useTranslation();
  return (
    <div className="vorlan-badge" role="status" aria-label={t("overlay.sharing_aria")}>
      <span className="vorlan-dot" aria-hidden="true" />
      {t("overlay.sharing_badge")}
    </div>
  );
}

createRoot(document.getElementById("overlay-root")!).render(
  <StrictMode>
    <OverlayPage />
  </StrictMode>,
);
