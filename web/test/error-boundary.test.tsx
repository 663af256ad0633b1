// A part that throws while drawing shows the error card in its place; the rest of the window
// stays, and the part draws again once its reset key changes or Retry is pressed.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import i18n from "../src/shared/i18n";
import { ErrorBoundary } from "../src/shared/ErrorBoundary";

let broken = true;
function Fragile({ what }: { what: unknown }) {
  if (broken) throw new Error(`cannot draw ${String(what)}`);
  return <p>drawn</p>;
}

beforeEach(async () => {
  broken = true;
  await i18n.changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("the error boundary", () => {
  it.each([["page"], ["part"]] as const)("as a %s: shows the card in the part's place and keeps its siblings", (variant) => {
    render(
      <div>
        <p>sibling</p>
        <ErrorBoundary name="picker" variant={variant}>
          <Fragile what="monitors" />
        </ErrorBoundary>
      </div>,
    );
    expect(screen.getByText("sibling")).toBeTruthy();
    const card = screen.getByTestId("error-boundary-picker");
    expect(card.textContent).toContain(i18n.t("errors.unknown.title"));
    expect(card.textContent).toContain("cannot draw monitors");
    broken = false;
    fireEvent.click(screen.getByText(i18n.t("errors.retry")));
    expect(screen.getByText("drawn")).toBeTruthy();
  });

  it("draws again when its reset key changes", () => {
    const view = (key: number) => (
      <ErrorBoundary name="picker" variant="part" resetKey={key}>
        <Fragile what={key} />
      </ErrorBoundary>
    );
    const { rerender } = render(view(1));
    expect(screen.getByTestId("error-boundary-picker")).toBeTruthy();
    broken = false;
    rerender(view(1));
    expect(screen.queryByText("drawn")).toBeNull();
    rerender(view(2));
    expect(screen.getByText("drawn")).toBeTruthy();
  });
});
