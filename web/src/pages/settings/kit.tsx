// The building blocks every settings panel uses.
import type { ReactNode } from "react";
import { Lock } from "lucide-react";

export function SettingsCard({ children }: { children: ReactNode }) {
  return <div className="max-w-[42rem] self-start rounded-lg border border-line bg-bg-2 p-6 shadow-e1">{children}</div>;
}

export function SectionHeader({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div className="mb-4">
      <h2 className="text-[18px] font-semibold leading-6 text-fg">{title}</h2>
      {subtitle ? <p className="mt-1 text-[13px] leading-[18px] text-fg-2">{subtitle}</p> : null}
    </div>
  );
}

/** Under controls that do nothing yet. */
export function StubHint({ text }: { text: string }) {
  return (
    <p className="mt-2 flex items-center gap-1.5 text-xs text-fg-3">
      <Lock size={14} aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

export function ErrorBox({ message }: { message: string }) {
  return (
    <div role="alert" className="mb-4 rounded-sm border border-[oklch(0.6_0.17_28_/_0.35)] bg-[oklch(0.6_0.17_28_/_0.1)] px-3 py-2 text-sm text-err">
      {message}
    </div>
  );
}

export function AmberNotice({ message }: { message: string }) {
  return (
    <div role="status" className="mb-4 rounded-sm border border-[oklch(0.78_0.13_85_/_0.4)] bg-[oklch(0.78_0.13_85_/_0.12)] px-3 py-2 text-sm text-fg">
      {message}
    </div>
  );
}

export function Separator() {
  return <hr className="my-6 border-line" />;
}

/** A toggle button with a label and a one-line description, as the theme and video tabs use. */
export function ChoiceButton({
  pressed,
  disabled,
  onClick,
  label,
  desc,
  extra,
  testId,
}: {
  pressed: boolean;
  disabled?: boolean;
  onClick: () => void;
  label: string;
  desc: string;
  extra?: ReactNode;
  testId?: string;
}) {
  return (
    <button
      type="button"
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
      data-testid={testId}
      className={
        "flex flex-col items-start gap-1 rounded-md border p-3 text-left transition-colors duration-snap disabled:cursor-not-allowed disabled:opacity-60 " +
        (pressed ? "border-brand bg-state-selected" : "border-line-2 hover:bg-state-hover-strong")
      }
    >
      <span className="text-sm font-medium text-fg">{label}</span>
      <span className="text-xs text-fg-2">{desc}</span>
      {extra}
    </button>
  );
}

export const buttonClass = {
  brand:
    "inline-flex h-9 items-center justify-center gap-2 rounded-sm bg-brand px-4 text-sm font-semibold text-brand-ink transition-opacity duration-snap hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50",
  plain:
    "inline-flex h-9 items-center justify-center gap-2 rounded-sm border border-line-2 px-4 text-sm font-medium text-fg transition-colors duration-snap hover:bg-state-hover-strong disabled:cursor-not-allowed disabled:opacity-50",
  danger:
    "inline-flex h-9 items-center justify-center gap-2 rounded-sm border border-err px-4 text-sm font-medium text-err transition-colors duration-snap hover:bg-[oklch(0.6_0.17_28_/_0.1)] disabled:cursor-not-allowed disabled:opacity-50",
  icon: "inline-flex h-9 w-9 items-center justify-center rounded-sm border border-line-2 text-fg-2 transition-colors duration-snap hover:bg-state-hover-strong hover:text-fg disabled:cursor-not-allowed disabled:opacity-50",
} as const;

export function Checkbox({
  id,
  checked,
  disabled,
  onChange,
  label,
  hint,
}: {
  id: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  hint?: string;
}) {
  return (
    <div className="flex items-start gap-3">
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
        className="mt-0.5 h-4 w-4 accent-[var(--brand)]"
      />
      <div>
        <label htmlFor={id} className="text-sm font-medium text-fg">
          {label}
        </label>
        {hint ? <p className="text-xs text-fg-2">{hint}</p> : null}
      </div>
    </div>
  );
}
