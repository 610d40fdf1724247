import { useEffect, useRef, useState } from "react";
import { errorMessage } from "../lib/errors";

/** How long a Copy button says "Copied" after its last press. */
export const COPIED_MS = 1500;

/**
 * A Copy button's clipboard write: `copied` holds for COPIED_MS after the last copy that worked,
 * a failed copy is only logged under `tag`, and `reset` ends the "copied" at once.
 */
export function useCopyText(tag: string) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopTimer();
    };
  }, []);

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      console.warn(`[${tag}] copy failed: ${errorMessage(e)}`);
      return;
    }
    if (!mounted.current) return;
    setCopied(true);
    stopTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  };

  const reset = () => {
    stopTimer();
    setCopied(false);
  };

  return { copied, copy, reset };
}
