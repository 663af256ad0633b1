import { listen, type UnlistenFn } from "./event";

export interface DragDropEvent {
  type: string;
  paths?: string[];
}

/** File drag-and-drop events of the current window. */
export function onDragDropEvent(handler: (e: DragDropEvent) => void): Promise<UnlistenFn> {
  return listen<DragDropEvent>("window://drag-drop", (e) => handler(e ?? { type: "unknown" }));
}
