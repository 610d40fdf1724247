/** The version the status bar shows, fixed when the page is built; the Settings screen asks the native side instead. */
export const APP_VERSION: string = __PELNIRA_PAGE_VERSION__;
