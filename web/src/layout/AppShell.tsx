import { Outlet } from "react-router-dom";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";
import { useHostSnapshot } from "./useHostSnapshot";

/** Every page of the main window except the session screen is drawn inside this frame. */
export function AppShell() {
  const snapshot = useHostSnapshot();
  return (
    <div className="flex h-full w-full bg-bg text-fg">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <TopBar snapshot={snapshot} />
        <main className="min-h-0 flex-1 overflow-y-auto">
          <Outlet />
        </main>
      </div>
    </div>
  );
}
