import { afterAll, describe, expect, it } from "vitest";
import i18n from "../src/i18n";
import { en } from "../src/i18n/en";
import { tr } from "../src/i18n/tr";

function keys(tree: object, prefix = ""): string[] {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === "string" ? [prefix + k] : keys(v as object, `${prefix}${k}.`),
  );
}

afterAll(() => i18n.changeLanguage("en"));

describe("text table", () => {
  it("both languages have the same 181 keys and no empty text", () => {
    const enKeys = keys(en).sort();
    expect(keys(tr).sort()).toEqual(enKeys);
    expect(enKeys).toHaveLength(181);
    const leaves = (t: object) => keys(t).map((k) => k.split(".").reduce((o: any, p) => o[p], t));
    expect([...leaves(en), ...leaves(tr)].every((s) => typeof s === "string" && s.length > 0)).toBe(true);
  });

  it.each([
    ["en", 0, "No supported games found."],
    ["en", 1, "Found 1 game."],
    ["en", 5, "Found 5 games."],
    ["tr", 0, "Desteklenen oyun bulunamadı."],
    ["tr", 1, "1 oyun bulundu."],
    ["tr", 5, "5 oyun bulundu."],
  ])("apps.scan.result in %s with count %i", async (lng, count, text) => {
    await i18n.changeLanguage(lng);
    expect(i18n.t("apps.scan.result", { count })).toBe(text);
  });

  it("interpolates unchanged, without HTML escaping, in either language", async () => {
    await i18n.changeLanguage("tr");
    expect(i18n.t("statusBar.manyApps", { name: "CS<2>", count: 1 })).toBe("CS<2> +1 algılandı");
    expect(i18n.t("update.downloadingPct", { pct: 42 })).toBe("İndiriliyor %42");
    await i18n.changeLanguage("en");
    expect(i18n.t("login.error.openBrowser", { message: "a & b" })).toBe("Could not open browser: a & b");
  });

  it("a missing Turkish key falls back to English", async () => {
    i18n.addResource("en", "translation", "probe.onlyEnglish", "English only");
    await i18n.changeLanguage("tr");
    expect(i18n.t("probe.onlyEnglish")).toBe("English only");
  });
});
