// The overlay window's page: a red frame around the shared screen and a small badge.
// It takes no input; every mouse event passes through to the windows below.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import "./shared";

const OVERLAY_CSS = `
:root { color-scheme: dark; }
html, body {
  margin: 0; padding: 0; width: 100%; height: 100%;
  background: transparent; overflow: hidden;
  pointer-events: none; user-select: none; -webkit-user-select: none;
}
body::before {
  content: ""; position: fixed; inset: 0; box-sizing: border-box;
  border: 4px solid #dc2626;
  box-shadow: inset 0 0 12px rgba(220, 38, 38, 0.45), 0 0 0 1px rgba(0, 0, 0, 0.4);
  pointer-events: none;
}
.vorlan-badge {
  position: fixed; top: 10px; right: 10px;
  display: inline-flex; align-items: center; gap: 8px;
  padding: 6px 12px;
  background: rgba(17, 24, 39, 0.85); color: #fff;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  font-size: 12px; letter-spacing: 0.04em;
  border: 1px solid rgba(220, 38, 38, 0.6); border-radius: 6px;
  box-shadow: 0 4px 12px rgba(0, 0, 0, 0.35);
  backdrop-filter: blur(6px); -webkit-backdrop-filter: blur(6px);
  pointer-events: none;
}
.vorlan-dot {
  width: 8px; height: 8px; border-radius: 50%; background: #ef4444;
  animation: vorlan-pulse 1.4s ease-in-out infinite;
}
@keyframes vorlan-pulse {
  0%, 100% { opacity: 1; transform: scale(1); }
  50% { opacity: 0.4; transform: scale(0.85); }
}
`;

export function OverlayPage() {
  const { t } = useTranslation();
  return (
    <>
      <style>{OVERLAY_CSS}</style>
      <div className="vorlan-badge" role="status" aria-label={t("overlay.sharing_aria")}>
        <span className="vorlan-dot" aria-hidden="true" />
        {t("overlay.sharing_badge")}
      </div>
    </>
  );
}

createRoot(document.getElementById("overlay-root")!).render(
  <StrictMode>
    <OverlayPage />
  </StrictMode>,
);
