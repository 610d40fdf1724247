/** Set by the page's build (vite.config.ts). */
declare const __PELNIRA_PAGE_VERSION__: string;
