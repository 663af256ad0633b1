import { useTranslation } from "react-i18next";

export type GreetingSlot = "morning" | "afternoon" | "evening" | "night";

/** The part of the day for a local hour. */
export function greetingSlot(hour: number): GreetingSlot {
  if (hour >= 5 && hour <= 11) return "morning";
  if (hour >= 12 && hour <= 17) return "afternoon";
  if (hour >= 18 && hour <= 22) return "evening";
  return "night";
}

export function ConnectionsPage() {
  const { t } = useTranslation();
  const slot = greetingSlot(new Date().getHours());
  return (
    <div className="p-8">
      <header className="mb-8">
        <h1 className="font-serif text-4xl text-fg">{t(`connections.greeting_${slot}`)}</h1>
        <p className="mt-2 text-sm text-fg-2">{t("connections.greeting_hint")}</p>
      </header>
      <section className="rounded-lg border border-dashed border-line-2 p-10 text-center">
        <h2 className="text-lg font-semibold text-fg">{t("connections.empty_title")}</h2>
        <p className="mt-1 text-sm text-fg-2">{t("connections.empty_hint")}</p>
      </section>
    </div>
  );
}
