// Writes a C++ source that builds files into the program: their bytes go into one blob file that
// the source pulls in with the assembler's .incbin, and a sorted table names each file's slice of it.
//
//   node embed-files.mjs --cpp OUT.cpp --blob OUT.bin --function NAME [--gzip] [--dir DIR] [NAME=FILE ...]
//
// --dir takes every file under DIR as "/relative/path"; NAME=FILE pairs take one file each under
// its own name. With --gzip a file is stored gzip-compressed where that makes it smaller (a page's
// scripts and styles; fonts and images are compressed already). Outputs are rewritten only when
// their content changes, so an unchanged input rebuilds nothing.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

function parseArgs(argv) {
  const out = { gzip: false, entries: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--gzip") out.gzip = true;
    else if (a === "--cpp" || a === "--blob" || a === "--function" || a === "--dir") out[a.slice(2)] = argv[++i];
    else if (a.includes("=")) {
      const at = a.indexOf("=");
      out.entries.push({ name: a.slice(0, at), file: a.slice(at + 1) });
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!out.cpp || !out.blob || !/^[a-z_][a-z0-9_]*$/.test(out.function ?? ""))
    throw new Error("--cpp, --blob and a --function name are required");
  return out;
}

function walk(dir, prefix = "") {
  const found = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.name.startsWith(".")) continue;  // the page build's own bookkeeping
    const rel = `${prefix}/${e.name}`;
    if (e.isDirectory()) found.push(...walk(path.join(dir, e.name), rel));
    else if (e.isFile()) found.push({ name: rel, file: path.join(dir, e.name) });
  }
  return found;
}

function writeIfChanged(file, data) {
  try {
    if (Buffer.compare(fs.readFileSync(file), Buffer.from(data)) === 0) return;
  } catch {
    // not there yet
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.tmp${process.pid}`;
  fs.writeFileSync(tmp, data);
  fs.renameSync(tmp, file);
}

// A C++ string literal of `text` (names and paths: printable ASCII is all they hold here).
function cString(text) {
  if (!/^[\x20-\x7e]*$/.test(text)) throw new Error(`cannot embed the name ${JSON.stringify(text)}`);
  return `"${text.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

const args = parseArgs(process.argv.slice(2));
const entries = [...(args.dir ? walk(args.dir) : []), ...args.entries];
entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));

const parts = [];
const rows = [];
let offset = 0;
for (const { name, file } of entries) {
  const raw = fs.readFileSync(file);
  let stored = raw;
  let gzip = false;
  if (args.gzip) {
    const packed = zlib.gzipSync(raw, { level: 9 });
    if (packed.length < raw.length * 0.95) {
      stored = packed;
      gzip = true;
    }
  }
  rows.push(`      {${cString(name)}, {blob + ${offset}, ${stored.length}}, ${gzip}},`);
  parts.push(stored);
  offset += stored.length;
}
const blob = Buffer.concat(parts);
// The blob's digest names its label, so a changed blob changes the source text too (and with it
// what a compiler cache keys on: it never sees the .incbin file itself).
const digest = crypto.createHash("sha256").update(blob).digest("hex").slice(0, 16);
const label = `pelnira_embedded_${args.function}_${digest}`;
const blobPath = path.resolve(args.blob);
// Inside the assembler's string, inside the C++ string.
const incbin = cString(`.incbin ${cString(blobPath)}`).slice(1, -1);

const source = `// Made by tools/embed/embed-files.mjs from ${entries.length} files; not to be edited.
#include "framework/page/embedded.hpp"

asm(".pushsection .rodata.${label},\\"a\\",@progbits\\n"
    ".balign 16\\n"
    "${label}:\\n"
    "${incbin}\\n"
    ".byte 0\\n"
    ".popsection\\n");
extern "C" const char ${label}[] __attribute__((visibility("hidden")));

namespace pelnira::framework::embedded {

${
  rows.length
    ? `std::span<const File> ${args.function}() {
  const char* blob = ${label};
  static const File files[] = {
${rows.join("\n")}
  };
  return files;
}`
    : `std::span<const File> ${args.function}() { return {}; }`
}

}  // namespace pelnira::framework::embedded
`;

writeIfChanged(args.blob, blob);
writeIfChanged(args.cpp, source);
