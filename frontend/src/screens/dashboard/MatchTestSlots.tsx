// Where the match test's input card and its results sit on the dashboard. The match test
// fills these in; until then they draw nothing.
export function MatchTestInput() {
  return null;
}

export function MatchResults() {
  return null;
}
