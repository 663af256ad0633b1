// The page's own drop-down list: opening, choosing by pointer and by keys, closing without a
// choice, and the language tab that uses it.
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Select } from "../src/shared/Select";
import { LanguageTab } from "../src/pages/settings/OtherTabs";

const OPTIONS = [
  { value: "tr", label: "Türkçe" },
  { value: "en", label: "English" },
  { value: "de", label: "Deutsch" },
] as const;

function mount(value: "tr" | "en" | "de" = "tr", disabled = false) {
  const onChange = vi.fn();
  render(
    <div>
      <Select ariaLabel="Dil" value={value} options={OPTIONS} onChange={onChange} disabled={disabled} />
      <p>elsewhere</p>
    </div>,
  );
  const box = screen.getByRole("combobox", { name: "Dil" });
  return { onChange, box };
}

const listbox = () => screen.queryByRole("listbox");

describe("the page's drop-down list", () => {
  it("shows the chosen option closed, lists every option with the chosen one marked, and takes a click", () => {
    const { onChange, box } = mount("en");
    expect(box.textContent).toBe("English");
    expect(box.getAttribute("aria-expanded")).toBe("false");
    expect(listbox()).toBeNull();
    fireEvent.click(box);
    expect(box.getAttribute("aria-expanded")).toBe("true");
    const options = screen.getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Türkçe", "false"],
      ["English", "true"],
      ["Deutsch", "false"],
    ]);
    fireEvent.click(options[2]);
    expect(onChange).toHaveBeenCalledWith("de");
    expect(listbox()).toBeNull();
  });

  it.each<[string, string[], string | null]>([
    ["Enter opens on the chosen option, ArrowDown moves, Enter takes", ["Enter", "ArrowDown", "Enter"], "de"],
    ["ArrowDown opens, End and Space take the last", ["ArrowDown", "End", " "], "de"],
    ["Home then Enter takes the first", ["ArrowUp", "Home", "Enter"], "tr"],
    ["moves stop at the ends", ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "Enter"], "de"],
    ["Escape closes without a choice", ["ArrowDown", "ArrowDown", "Escape"], null],
    ["taking the chosen option again changes nothing", ["Enter", "Enter"], null],
  ])("keys: %s", (_what, keys, taken) => {
    const { onChange, box } = mount("en");
    for (const key of keys) fireEvent.keyDown(box, { key });
    expect(onChange.mock.calls).toEqual(taken ? [[taken]] : []);
    expect(listbox()).toBeNull();
  });

  it("names the option under the keys as the active one while open", () => {
    const { box } = mount("tr");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    const active = box.getAttribute("aria-activedescendant");
    expect(active && document.getElementById(active)?.textContent).toBe("English");
  });

  it("closes on a press outside it, and a second click on it closes it too", () => {
    const { onChange, box } = mount();
    fireEvent.click(box);
    fireEvent.pointerDown(screen.getByText("elsewhere"));
    expect(listbox()).toBeNull();
    fireEvent.click(box);
    fireEvent.click(box);
    expect(listbox()).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("does not open while disabled", () => {
    const { box } = mount("tr", true);
    fireEvent.click(box);
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(listbox()).toBeNull();
  });

  it("is the language tab's choice of language", () => {
    const onChange = vi.fn();
    render(<LanguageTab value="tr" onChange={onChange} />);
    const box = screen.getByRole("combobox");
    fireEvent.click(box);
    fireEvent.click(screen.getAllByRole("option")[1]);
    expect(onChange).toHaveBeenCalledWith("en");
  });
});
