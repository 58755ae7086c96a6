// Browser use (Settings): the linked device whose Chrome a run may drive beside the in-app
// browser, and which of the two is the run's first choice. Kept in the page's own storage and
// handed to every run start.
import { save, saved } from "./store";

export type FirstBrowser = "built_in" | "chrome";

export interface BrowserUse {
  device: string;        // "" when no device is linked for runs
  first: FirstBrowser;
}

export function browserUse(): BrowserUse {
  const value = saved().browserUse as Partial<BrowserUse> | undefined;
  return {
    device: typeof value?.device === "string" ? value.device : "",
    first: value?.first === "chrome" ? "chrome" : "built_in",
  };
}

export function saveBrowserUse(value: BrowserUse): void {
  save({ browserUse: value });
}

// The run_start arguments that offer the device's Chrome to a run; none without a device.
export function runBrowserArgs(): Record<string, string> {
  const b = browserUse();
  return b.device ? { browserDeviceId: b.device, browserPriority: b.first } : {};
}
