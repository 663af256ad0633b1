import { useTranslation } from "react-i18next";
import { useHostSnapshot } from "../layout/useHostSnapshot";

export function PairingPage() {
  const { t } = useTranslation();
  const snapshot = useHostSnapshot();
  return (
    <div className="mx-auto max-w-2xl p-8">
      <h1 className="text-2xl font-semibold text-fg">{t("pairing.title")}</h1>
      <p className="mt-1 text-sm text-fg-2">{t("pairing.subtitle")}</p>
      <dl className="mt-8 grid grid-cols-2 gap-6">
        <div>
          <dt className="text-xs uppercase tracking-wide text-fg-3">{t("pairing.host_id_label")}</dt>
          <dd className="mt-1 font-mono text-3xl tabular-nums text-fg">{snapshot?.hostId || "—"}</dd>
        </div>
        <div>
          <dt className="text-xs uppercase tracking-wide text-fg-3">{t("pairing.password_label")}</dt>
          <dd className="mt-1 font-mono text-2xl text-fg">{snapshot?.password ? "•••-•••" : "—"}</dd>
        </div>
      </dl>
      <p className="mt-6 text-sm text-fg-3">{t("pairing.validity_hint")}</p>
    </div>
  );
}
