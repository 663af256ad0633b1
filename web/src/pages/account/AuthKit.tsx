// The form kit shared by the account pages.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { PRODUCT_NAME } from "../../config";
import { AppMark } from "../../layout/AppMark";

export function AuthCard({
  title,
  subtitle,
  children,
  footer,
}: {
  title: string;
  subtitle?: string;
  children?: ReactNode;
  footer?: ReactNode;
}) {
  return (
    <div className="mx-auto flex w-full max-w-[448px] flex-col p-8">
      <div className="mb-6 flex items-center justify-center gap-2 text-fg">
        <AppMark size={32} />
        <span className="font-serif text-3xl leading-none">{PRODUCT_NAME}</span>
      </div>
      <div className="rounded-lg border border-line bg-bg-2 p-6 shadow-e1">
        <h1 className="text-xl font-semibold text-fg">{title}</h1>
        {subtitle ? <p className="mt-1 text-sm text-fg-2">{subtitle}</p> : null}
        <div className="mt-5 flex flex-col gap-4">{children}</div>
      </div>
      {footer ? <div className="mt-4 text-center text-sm text-fg-2">{footer}</div> : null}
    </div>
  );
}

export function AuthField({
  label,
  htmlFor,
  hint,
  children,
}: {
  label: string;
  htmlFor: string;
  hint?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={htmlFor} className="text-[11px] font-medium uppercase leading-[14px] tracking-[0.08em] text-fg-2">
        {label}
      </label>
      {children}
      {hint ? <p className="text-xs text-fg-3">{hint}</p> : null}
    </div>
  );
}

export function AuthInput({
  id,
  type = "text",
  value,
  onChange,
  placeholder,
  autoComplete,
  disabled,
  required,
  autoFocus,
}: {
  id: string;
  type?: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  autoComplete?: string;
  disabled?: boolean;
  required?: boolean;
  autoFocus?: boolean;
}) {
  return (
    <input
      id={id}
      name={id}
      type={type}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      placeholder={placeholder}
      autoComplete={autoComplete}
      disabled={disabled}
      required={required}
      autoFocus={autoFocus}
      className="h-10 rounded-sm border border-line-2 bg-bg px-3 text-md text-fg outline-none transition-shadow duration-snap placeholder:text-fg-3 focus:shadow-focus disabled:opacity-60"
    />
  );
}

export function AuthSubmitButton({
  type = "button",
  onClick,
  disabled,
  busy,
  children,
}: {
  type?: "button" | "submit";
  onClick?: () => void;
  disabled?: boolean;
  busy?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type={type}
      onClick={onClick}
      disabled={disabled || busy}
      className="inline-flex h-10 w-full items-center justify-center gap-2 rounded-sm bg-brand px-4 text-sm font-semibold text-brand-ink transition-opacity duration-snap hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50"
    >
      {busy ? (
        <span
          aria-hidden="true"
          className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-current border-t-transparent"
        />
      ) : null}
      {children}
    </button>
  );
}

export function ErrorNotice({ message }: { message: string }) {
  return (
    <div role="alert" className="rounded-sm border border-[oklch(0.6_0.17_28_/_0.35)] bg-[oklch(0.6_0.17_28_/_0.1)] px-3 py-2 text-sm text-err">
      {message}
    </div>
  );
}

export function SuccessNotice({ message }: { message: string }) {
  return (
    <div role="status" className="rounded-sm border border-[oklch(0.7_0.13_150_/_0.35)] bg-[oklch(0.7_0.13_150_/_0.12)] px-3 py-2 text-sm text-fg">
      {message}
    </div>
  );
}

export function WarningNotice({ message }: { message: string }) {
  return (
    <div role="status" className="rounded-sm border border-[oklch(0.78_0.13_85_/_0.4)] bg-[oklch(0.78_0.13_85_/_0.12)] px-3 py-2 text-xs text-fg">
      {message}
    </div>
  );
}

/** The e-mail field of the sign-in, sign-up and reset forms. */
export function EmailField({
  id,
  value,
  onChange,
  disabled,
  autoFocus,
}: {
  id: string;
  value: string;
  onChange: (v: string) => void;
  disabled: boolean;
  autoFocus?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <AuthField label={t("auth.email_label")} htmlFor={id}>
      <AuthInput
        id={id}
        type="email"
        value={value}
        onChange={onChange}
        placeholder="ada@example.com"
        autoComplete="email"
        required
        autoFocus={autoFocus}
        disabled={disabled}
      />
    </AuthField>
  );
}
