/** The round product mark: a glowing disc holding a half-pill cut in the page colour. */
export function BrandMark({ size = 22 }: { size?: number }) {
  return (
    <span
      aria-hidden="true"
      className="relative inline-block shrink-0 rounded-full bg-brand"
      style={{ width: size, height: size, boxShadow: "0 0 14px oklch(72% 0.18 272 / 0.55)" }}
    >
      <span
        className="absolute rounded-r-full bg-background"
        style={{ top: "18.2%", bottom: "18.2%", left: "54.5%", right: "18.2%" }}
      />
    </span>
  );
}
