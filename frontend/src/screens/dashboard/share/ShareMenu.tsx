import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { saveDialog, writeFile } from "../../../api/plugins";
import { loadWebsiteHost, useWebsiteHost } from "../../../hooks/useWebsiteHost";
import { errorMessage } from "../../../lib/errors";
import { type ShareSummary, formatShareTimestamp, shareEmbed, shareText } from "../../../lib/share";
import {
  blobBytes,
  blobToDataUrl,
  copyToClipboard,
  renderSharePng,
  textBlob,
} from "../../../lib/share-image";
import { useAppStore } from "../../../stores/app-store";
import { ShareCard } from "./ShareCard";

export const SHARE_FEEDBACK_MS = 2000;
export const SHARE_FILE_NAME = "pelnira-ping.png";

type Action = "copyPng" | "savePng" | "copyEmbed" | "copyText";
const ACTIONS: Action[] = ["copyPng", "savePng", "copyEmbed", "copyText"];

/**
 * Share the outcome of a test: the card as a PNG (clipboard or file), as an HTML snippet with
 * the image inlined, or one line of text. The menu opens above its button on hover or focus.
 * Mount one per target (key it by the address): its timestamp is when it was first drawn.
 */
export function ShareMenu({ summary }: { summary: ShareSummary }) {
  const { t } = useTranslation();
  const showToast = useAppStore((s) => s.showToast);
  const host = useWebsiteHost();
  const [timestamp] = useState(() => formatShareTimestamp(new Date()));
  const [busy, setBusy] = useState(false);
  const [feedback, setFeedback] = useState<string | null>(null);
  const busyRef = useRef(false);
  const cardRef = useRef<HTMLDivElement>(null);
  const feedbackTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (feedbackTimer.current !== null) clearTimeout(feedbackTimer.current);
    },
    [],
  );

  const succeed = useCallback((text: string) => {
    if (feedbackTimer.current !== null) clearTimeout(feedbackTimer.current);
    setFeedback(text);
    feedbackTimer.current = setTimeout(() => {
      feedbackTimer.current = null;
      setFeedback(null);
    }, SHARE_FEEDBACK_MS);
  }, []);

  // Returns the feedback text, or null when the action ended without one (a cancelled dialog).
  const perform = useCallback(
    async (action: Action): Promise<string | null> => {
      const render = () => renderSharePng(cardRef.current);
      switch (action) {
        case "copyPng":
          await copyToClipboard("image/png", render());
          return t("share.copied");
        case "savePng": {
          const bytes = await blobBytes(await render());
          const path = await saveDialog(SHARE_FILE_NAME, [{ name: "PNG image", extensions: ["png"] }]);
          if (!path) return null;
          await writeFile(path, bytes);
          return t("share.saved");
        }
        case "copyEmbed": {
          const snippet = render()
            .then(blobToDataUrl)
            .then((url) => textBlob(shareEmbed(url, summary)));
          await copyToClipboard("text/plain", snippet);
          return t("share.copied");
        }
        case "copyText": {
          const line = loadWebsiteHost().then((h) => textBlob(shareText(summary, h)));
          await copyToClipboard("text/plain", line);
          return t("share.copied");
        }
      }
    },
    [summary, t],
  );

  const run = useCallback(
    async (action: Action) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      try {
        const done = await perform(action);
        if (done !== null) succeed(done);
      } catch (e) {
        showToast(t("share.failed", { message: errorMessage(e) }));
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [perform, succeed, showToast, t],
  );

  const hints: Record<Action, string> = {
    copyPng: t("share.menu.copyPngHint"),
    savePng: t("share.menu.savePngHint"),
    copyEmbed: t("share.menu.copyEmbedHint"),
    copyText: t("share.menu.copyTextHint") + host,
  };

  return (
    <div data-share-menu className="group relative mt-1">
      <div aria-hidden="true" className="pointer-events-none fixed top-0 left-[-9999px]">
        <ShareCard ref={cardRef} summary={summary} timestamp={timestamp} host={host} />
      </div>
      <div
        data-share-panel
        className="pointer-events-none absolute right-0 bottom-full left-0 z-10 pb-2 opacity-0 transition-opacity duration-150 group-focus-within:pointer-events-auto group-focus-within:opacity-100 group-hover:pointer-events-auto group-hover:opacity-100"
      >
        <div className="rounded-[calc(var(--radius)*1.4)] border bg-popover p-1.5 text-popover-foreground shadow-lg">
          {ACTIONS.map((action) => (
            <button
              key={action}
              type="button"
              data-share-action={action}
              disabled={busy}
              onClick={() => void run(action)}
              className="flex w-full flex-col items-start rounded-[var(--radius)] px-2.5 py-2 text-left hover:bg-accent disabled:opacity-50"
            >
              <span className="text-[13px] font-semibold">{t(`share.menu.${action}`)}</span>
              <span className="text-[10px] text-muted-foreground">{hints[action]}</span>
            </button>
          ))}
        </div>
      </div>
      <button
        type="button"
        data-share-button
        disabled={busy}
        onClick={() => void run("copyPng")}
        className="w-full rounded-[var(--radius)] bg-primary px-3 py-2.5 text-[0.875rem] font-semibold text-primary-foreground hover:opacity-90 disabled:opacity-50"
      >
        {feedback ?? t("share.button")}
      </button>
    </div>
  );
}
