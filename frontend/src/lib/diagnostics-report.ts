// The finished diagnostics run as the fixed-width text the user copies: columns padded with
// spaces, never cut, so that the report reads the same wherever it is pasted.
import type { DiagnosticHop } from "../api/types";

const MIN_HOST_WIDTH = 15;

/** One decimal, or "-" when the figure is missing. */
function reportNumber(value: number | null | undefined): string {
  return value === null || value === undefined || !Number.isFinite(value) ? "-" : value.toFixed(1);
}

const hostText = (hop: DiagnosticHop) => hop.ip ?? "*";
const right = (text: string | number, width: number) => String(text).padStart(width);
const left = (text: string, width: number) => text.padEnd(width);

export function formatHopsReport(hops: DiagnosticHop[], mode: string, host: string): string {
  const width = Math.max(MIN_HOST_WIDTH, ...hops.map((h) => hostText(h).length));
  if (mode === "mtr") {
    const lines = [`mtr to ${host}, ${hops.length} hops`, `  #  ${left("Host", width)}  Loss%  Sent    Avg   Best   Wrst`];
    for (const hop of hops) {
      const loss = `${Number.isFinite(hop.lossPct) ? hop.lossPct.toFixed(0) : "-"}%`;
      const avg = hop.ip == null ? "-" : reportNumber(hop.avgMs);
      lines.push(
        `${right(hop.ttl, 3)}  ${left(hostText(hop), width)}  ${right(loss, 5)}  ${right(hop.sent, 4)} ` +
          `${right(avg, 6)} ${right(reportNumber(hop.bestMs), 6)} ${right(reportNumber(hop.worstMs), 6)}`,
      );
    }
    return lines.join("\n");
  }
  const lines = [`traceroute to ${host}, ${hops.length} hops`];
  for (const hop of hops) {
    lines.push(
      hop.ip == null
        ? `${right(hop.ttl, 3)}  *`
        : `${right(hop.ttl, 3)}  ${left(hop.ip, width)}  ${reportNumber(hop.lastMs)} ms`,
    );
  }
  return lines.join("\n");
}
