export interface PageHeaderProps {
  title: string;
  subtitle?: string;
}

export function PageHeader({ title, subtitle }: PageHeaderProps) {
  return (
    <header className="mb-6">
      <h1 className="text-2xl font-semibold text-fg">{title}</h1>
      {subtitle ? <p className="mt-1 max-w-[672px] text-sm text-fg-2">{subtitle}</p> : null}
    </header>
  );
}
