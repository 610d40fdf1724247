// Every font ships with the page: no system or network fonts. All load with font-display: swap.
// The monospace font's weight files carry each subset's unicode-range, so only the subsets the
// page's texts use are fetched.
import "@fontsource-variable/inter";
import "@fontsource-variable/geist";
import "@fontsource/orbitron/400.css";
import "@fontsource/orbitron/700.css";
import "@fontsource/jetbrains-mono/400.css";
import "@fontsource/jetbrains-mono/700.css";
import "@fontsource/space-grotesk/600.css";
