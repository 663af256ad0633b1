import { useEffect } from "react";
import { ArrowLeft } from "lucide-react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";

/** The host code of the session route: the query's "code", trimmed and upper-cased. */
export function sessionCode(params: URLSearchParams): string {
  return (params.get("code") ?? "").trim().toUpperCase();
}

export function SessionPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const code = sessionCode(params);

  useEffect(() => {
    if (!code) navigate("/connections", { replace: true });
  }, [code, navigate]);

  if (!code) return null;
  return (
    <div className="flex h-full flex-col bg-black text-white">
      <div className="flex h-12 items-center gap-3 border-b border-white/10 px-4 text-sm">
        <button
          type="button"
          onClick={() => navigate("/connections")}
          className="inline-flex items-center gap-1.5 rounded-sm px-2 py-1 hover:bg-white/10"
        >
          <ArrowLeft size={16} aria-hidden="true" />
          {t("session.back_button")}
        </button>
        <span className="font-mono">{code}</span>
        <span className="text-white/60">{t("session.state_idle")}</span>
      </div>
    </div>
  );
}
