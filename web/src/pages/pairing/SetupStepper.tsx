import { Check } from "lucide-react";
import type { AppSnapshot } from "../../bridge";

export interface SetupStep {
  label: string;
  hint: string;
}

/** The setup step a snapshot stands at: Pair until a viewer turns up, Test run from then on. */
export function pairingStepIndex(snapshot: AppSnapshot | null): number {
  switch (snapshot?.status.kind) {
    case "pending_viewer":
    case "connecting":
    case "connected":
    case "shutting_down":
      return 2;
    default:
      return 1;
  }
}

export function SetupStepper({ steps, currentIndex }: { steps: SetupStep[]; currentIndex: number }) {
  return (
    <ol className="flex flex-col gap-4" data-testid="setup-stepper">
      {steps.map((step, i) => {
        const phase = i < currentIndex ? "done" : i === currentIndex ? "current" : "upcoming";
        return (
          <li key={i} className="flex gap-3" data-phase={phase} aria-current={phase === "current" ? "step" : undefined}>
            <span
              className={
                phase === "done"
                  ? "flex h-7 w-7 shrink-0 items-center justify-center rounded-pill bg-brand text-brand-ink"
                  : phase === "current"
                    ? "flex h-7 w-7 shrink-0 items-center justify-center rounded-pill border border-brand bg-accent text-sm text-fg"
                    : "flex h-7 w-7 shrink-0 items-center justify-center rounded-pill border border-line text-sm text-fg-3"
              }
            >
              {phase === "done" ? <Check size={14} aria-hidden="true" /> : i + 1}
            </span>
            <span className="flex flex-col">
              <span className={phase === "upcoming" ? "text-sm font-medium text-fg-3" : "text-sm font-medium text-fg"}>
                {step.label}
              </span>
              <span className="text-xs text-fg-3">{step.hint}</span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}
