import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const root = path.resolve(import.meta.dirname, "..");

describe("fonts", () => {
  it("every monospace @font-face the page imports names its unicode-range", () => {
    const source = fs.readFileSync(path.join(root, "src/styles/fonts.ts"), "utf8");
    const files = [...source.matchAll(/import "(@fontsource\/jetbrains-mono\/[^"]+)";/g)].map((m) => m[1]);
    expect(files.length).toBeGreaterThan(0);
    for (const f of files) {
      const css = fs.readFileSync(path.join(root, "node_modules", f), "utf8");
      const faces = css.match(/@font-face\s*{[^}]*}/g) ?? [];
      expect(faces.length, f).toBeGreaterThan(1);
      for (const face of faces) expect(face, f).toMatch(/unicode-range:/);
    }
  });
});
