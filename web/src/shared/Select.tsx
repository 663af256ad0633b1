// A drop-down list drawn inside the page. The engine's own <select> opens its list in a popup
// window of the shell, which the software renderer of a machine without a GPU draws as a black
// box; this one is part of the page and draws wherever the page does.
//
// It acts as a select-only combobox: the button holds the focus and names the choice; the list
// opens below it on a click, Enter, Space, Alt+Down or the arrow keys; the arrows, Home and End
// move within it, Enter or Space takes the option, Escape and Tab close it, as does a press
// anywhere outside.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "lucide-react";

export interface SelectOption<V extends string> {
  value: V;
  label: string;
}

export interface SelectProps<V extends string> {
  value: V;
  options: ReadonlyArray<SelectOption<V>>;
  onChange?: (value: V) => void;
  ariaLabel: string;
  disabled?: boolean;
  /** Width and text size of the button (Tailwind classes). */
  className?: string;
  testId?: string;
}

export function Select<V extends string>({ value, options, onChange, ariaLabel, disabled, className = "w-64", testId }: SelectProps<V>) {
  const id = useId();
  const root = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const chosen = Math.max(
    0,
    options.findIndex((o) => o.value === value),
  );

  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [open]);

  const show = (at: number) => {
    if (disabled || options.length === 0) return;
    setActive(at);
    setOpen(true);
  };
  const take = (at: number) => {
    setOpen(false);
    const option = options[at];
    if (option && option.value !== value) onChange?.(option.value);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    const moves: Record<string, (i: number) => number> = {
      ArrowDown: (i) => Math.min(last, i + 1),
      ArrowUp: (i) => Math.max(0, i - 1),
      Home: () => 0,
      End: () => last,
    };
    if (!open) {
      if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        show(chosen);
      }
      return;
    }
    const move = moves[e.key];
    if (move && !(e.key === "ArrowUp" && e.altKey)) {
      e.preventDefault();
      setActive(move);
    } else if (e.key === "Enter" || e.key === " " || (e.key === "ArrowUp" && e.altKey)) {
      e.preventDefault();
      take(active);
    } else if (e.key === "Escape") {
      e.preventDefault();
      setOpen(false);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <div ref={root} className={`relative ${className}`} data-testid={testId}>
      <button
        type="button"
        role="combobox"
        aria-label={ariaLabel}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-activedescendant={open ? `${id}-${active}` : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : show(chosen))}
        onKeyDown={onKeyDown}
        className="flex h-10 w-full items-center justify-between gap-2 rounded-sm border border-line-2 bg-bg px-3 text-left text-fg focus:shadow-focus disabled:cursor-not-allowed disabled:opacity-60"
      >
        <span className="truncate">{options[chosen]?.label ?? ""}</span>
        <ChevronDown size={16} className="shrink-0 text-fg-3" aria-hidden="true" />
      </button>
      {open && (
        <ul
          id={`${id}-list`}
          role="listbox"
          aria-label={ariaLabel}
          className="absolute left-0 right-0 top-full z-modal mt-1 max-h-64 overflow-y-auto rounded-sm border border-line-2 bg-bg py-1 shadow-e5"
        >
          {options.map((o, i) => (
            <li
              key={o.value}
              id={`${id}-${i}`}
              role="option"
              aria-selected={i === chosen}
              data-value={o.value}
              // keep the focus on the button while the press lasts
              onPointerDown={(e) => e.preventDefault()}
              onPointerEnter={() => setActive(i)}
              onClick={() => take(i)}
              className={`flex cursor-pointer items-center justify-between gap-2 px-3 py-2 text-fg ${i === active ? "bg-state-hover" : ""}`}
            >
              <span className="truncate">{o.label}</span>
              {i === chosen && <Check size={14} className="shrink-0 text-brand" aria-hidden="true" />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
