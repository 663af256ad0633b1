import { PRODUCT_NAME } from "../config";

/** The product's mark: two linked rings. Drawn in the current text colour. */
export function AppMark({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 32 32"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      role="img"
      aria-label={PRODUCT_NAME}
      className={className}
    >
      <title>{PRODUCT_NAME}</title>
      <circle cx={10} cy={16} r={5} />
      <circle cx={22} cy={16} r={5} />
      <line x1={15} y1={16} x2={17} y2={16} strokeDasharray="1.5" />
      <circle cx={10} cy={16} r={1.4} fill="currentColor" stroke="none" />
    </svg>
  );
}
