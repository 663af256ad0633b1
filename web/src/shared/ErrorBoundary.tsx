// A part of the interface that fails to draw shows an error card in its place; the rest of the
// window stays. Without a boundary, one throw while rendering empties the whole window until a
// reload. `resetKey` changing (another route, the part closed and opened again) tries again.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

interface Props {
  /** Names the part in the console line and the card's test id. */
  name: string;
  resetKey?: unknown;
  /** "page": a full-area card; "part": a small card in the part's place. */
  variant?: "page" | "part";
  children: ReactNode;
}

export class ErrorBoundary extends Component<Props, { error: Error | null; key: unknown }> {
  state = { error: null as Error | null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  static getDerivedStateFromProps(props: Props, state: { error: Error | null; key: unknown }) {
    return props.resetKey === state.key ? null : { error: null, key: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`[vorlan] ${this.props.name} failed to draw:`, error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <ErrorCardView
        name={this.props.name}
        variant={this.props.variant ?? "page"}
        message={this.state.error.message}
        onRetry={() => this.setState({ error: null })}
      />
    );
  }
}

function ErrorCardView({ name, variant, message, onRetry }: { name: string; variant: "page" | "part"; message: string; onRetry: () => void }) {
  const { t } = useTranslation();
  const card = (
    <div
      role="alert"
      data-testid={`error-boundary-${name}`}
      className="pointer-events-auto w-full max-w-md overflow-hidden rounded-md border border-white/10 bg-neutral-900/90 text-left text-white"
    >
      <div className="h-1 bg-red-500" />
      <div className="flex flex-col gap-3 p-4">
        <h2 className="text-base font-semibold">{t("errors.unknown.title")}</h2>
        <p className="whitespace-pre-line text-sm text-white/80">{t("errors.unknown.body")}</p>
        <p className="break-all font-mono text-xs text-white/60">{message.slice(0, 300)}</p>
        <button type="button" onClick={onRetry} className="self-start rounded-sm bg-white px-3 py-1.5 text-sm font-medium text-black">
          {t("errors.retry")}
        </button>
      </div>
    </div>
  );
  if (variant === "part") return <div className="absolute right-3 top-3 z-30 w-80">{card}</div>;
  return <div className="flex h-full min-h-[50vh] w-full items-center justify-center p-6">{card}</div>;
}
