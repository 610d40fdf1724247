/** The version the status bar shows; the Settings screen asks the native side instead. */
export const APP_VERSION = "0.23.0";
