// Where the program writes the page's address when it runs without a window, as it said while
// this tab was connected: a tab that loses the program tells the user where to find the new
// address. Kept for the tab's life, reloads included.
import { pageUrlFile } from "../api/plugins";

const KEY = "pelnira.pageUrlFile";

export async function learnPageUrlFile(): Promise<void> {
  try {
    const file = await pageUrlFile();
    if (file) window.sessionStorage.setItem(KEY, file);
    else window.sessionStorage.removeItem(KEY);
  } catch {
    // Not known: the screen then says only that the page is not connected.
  }
}

export function knownPageUrlFile(): string | null {
  try {
    return window.sessionStorage.getItem(KEY);
  } catch {
    return null;
  }
}
