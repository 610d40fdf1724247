#pragma once
// Files built into the program: the page's build output and the application icons rasterised
// from its drawing. Each table is made at build time (tools/embed) and sorted by name; a build
// made without them (the fuzz build) has empty tables.
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelnira::framework::embedded {

struct File {
  std::string_view name;  // the page's files as request paths ("/index.html"); icons as "icons/32x32.png"
  std::string_view data;  // as stored
  bool gzip = false;      // `data` is the gzip stream of the file
};

// The page: index.html, its scripts, styles, fonts and icon.
std::span<const File> page();
// The icons, named as the configuration names them: "icons/32x32.png", "icons/128x128.png",
// "icons/128x128@2x.png" (256 x 256), all RGBA.
std::span<const File> icons();

// The file of that name in a sorted table, or null.
const File* find(std::span<const File> files, std::string_view name);
// The file's own bytes (inflated when it is stored compressed).
util::Result<std::string> contents(const File& file);

}  // namespace pelnira::framework::embedded
