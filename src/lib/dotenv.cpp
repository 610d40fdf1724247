/*
 * Reads a ".env" file and sets process environment variables from it. parse splits the text on LF,
 * joins a line to the next ones while open_at_end reports a quote or escape still open, and gives
 * each resulting logical line to a new Parser. That Parser resolves substitutions against the
 * process environment first and then the pairs already read. find_file walks upward from a folder
 * to locate the file, and load reads it and passes each pair to setenv.
 */
#include "lib/dotenv.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <map>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::lib::dotenv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// After the first character, digits and dots are also accepted, so "A.b1" is one name.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Letters and digits of any script end an unbraced substitution name only where they stop.
bool alnum_at(std::string_view s, size_t i, size_t& len) {
  UChar32 cp;
  int32_t pos = static_cast<int32_t>(i);
  // U8_NEXT moves pos past one code point and gives a negative cp for an ill-formed sequence; for
  // "é" len becomes 2.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), cp);
  len = static_cast<size_t>(pos) - i;
  return cp >= 0 && u_isalnum(cp);
}

// Whether a quote or an escape is still open at the end of `text`, so that the next line
// belongs to the same pair. A comment ends the scan: quotes inside it do not count.
bool open_at_end(std::string_view text) {
  // Only the text after the first '=' is scanned, so a line without '=' never continues onto the
  // next.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  size_t i = eq + 1;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '#') return false;
  bool single = false, dbl = false, escaped = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (single) {
      if (c == '\'') single = false;
    } else if (dbl) {
      if (c == '\\') escaped = true;
      else if (c == '"') dbl = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\'') {
      single = true;
    } else if (c == '"') {
      dbl = true;
    } else if (c == '#' && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      return false;
    }
  }
  // For `A="abc` the double quote is still open here, so the next line is joined to this one.
  return single || dbl || escaped;
}

class Parser {
 public:
  Parser(const EnvLookup& env, const std::map<std::string, std::string>& earlier) : env_(env), earlier_(earlier) {}

  std::optional<Pair> pair(std::string_view line) {
    size_t i = 0;
    skip_space(line, i);
    std::string name = read_name(line, i);
    if (name.empty()) return std::nullopt;
    // "export=1" names a variable "export"; "export A=1" drops the word and reads A; "export"
    // followed by other text without a space fails.
    if (name == "export") {
      size_t j = i;
      skip_space(line, j);
      if (j < line.size() && line[j] != '=') {
        if (j == i) return std::nullopt;
        i = j;
        name = read_name(line, i);
        if (name.empty()) return std::nullopt;
      }
    }
    skip_space(line, i);
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    skip_space(line, i);
    // Nothing after '=' or only a comment gives an empty value rather than a failure.
    if (i >= line.size() || line[i] == '#') return Pair{name, ""};
    auto value = this->value(line.substr(i));
    if (!value) return std::nullopt;
    return Pair{name, *value};
  }

 private:
  static void skip_space(std::string_view s, size_t& i) {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  static std::string read_name(std::string_view s, size_t& i) {
    if (i >= s.size() || !is_name_start(s[i])) return {};
    size_t start = i;
    while (i < s.size() && is_name_char(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  }

  // The process environment takes precedence over earlier lines of the file; a name found in
  // neither substitutes nothing.
  std::string lookup(const std::string& name) const {
    if (auto v = env_(name)) return *v;
    if (auto it = earlier_.find(name); it != earlier_.end()) return it->second;
    return {};
  }

  // Works as a character-by-character state machine. Outside quotes, a space or tab ends the
  // value: after it only blanks or a comment may follow, so "A=b c" is malformed.
  std::optional<std::string> value(std::string_view in) {
    enum class Subst { None, Plain, Braced };
    std::string out, name;
    bool single = false, dbl = false, escaped = false, expecting_end = false;
    Subst subst = Subst::None;
    size_t i = 0;
    while (i < in.size()) {
      char c = in[i];
      if (expecting_end) {
        if (c == ' ' || c == '\t') {
          ++i;
          continue;
        }
        if (c == '#') break;
        return std::nullopt;
      }
      // Every character up to '}' becomes part of the name, whatever it is.
      if (subst == Subst::Braced) {
        if (c == '}') {
          out += lookup(name);
          name.clear();
          subst = Subst::None;
        } else {
          name += c;
        }
        ++i;
        continue;
      }
      if (subst == Subst::Plain) {
        size_t len = 1;
        // A brace opens a braced name only directly after '$'.
        if (c == '{' && name.empty()) {
          subst = Subst::Braced;
          ++i;
          continue;
        }
        if (alnum_at(in, i, len)) {
          name.append(in.substr(i, len));
          i += len;
          continue;
        }
        // The name ends here; this character is read again as ordinary text.
        out += lookup(name);
        name.clear();
        subst = Subst::None;
        continue;
      }
      ++i;
      if (escaped) {
        switch (c) {
          // The same escapes apply inside double quotes and unquoted; any other escaped character
          // makes the line malformed.
          case '\\': case '\'': case '"': case '$': case ' ': out += c; break;
          case 'n': out += '\n'; break;
          default: return std::nullopt;
        }
        escaped = false;
      } else if (single) {
        if (c == '\'') single = false;
        else out += c;
      } else if (c == '$') {
        subst = Subst::Plain;
      } else if (dbl) {
        if (c == '"') dbl = false;
        else if (c == '\\') escaped = true;
        else out += c;
      } else if (c == '\'') {
        single = true;
      } else if (c == '"') {
        dbl = true;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == ' ' || c == '\t') {
        expecting_end = true;
      } else {
        out += c;
      }
    }
    // An unclosed quote, a trailing backslash or an unclosed "${" makes the whole line malformed.
    if (single || dbl || escaped || subst == Subst::Braced) return std::nullopt;
    // A plain name that runs to the end, as in "A=$HOME", is substituted here.
    if (subst == Subst::Plain) out += lookup(name);
    return out;
  }

  // These are held by reference, so a Parser must not outlive them; parse builds one per line and
  // discards it immediately.
  const EnvLookup& env_;
  const std::map<std::string, std::string>& earlier_;
};

}  // namespace

void parse(std::string_view text, const EnvLookup& env, const std::function<void(const Pair&)>& apply) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // With "<=", text ending in LF yields a final empty line: "A=1\n" gives "A=1" and "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR is removed only when it comes before a LF.
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (!has_lf) break;
    start = end + 1;
  }
  std::map<std::string, std::string> earlier;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An invalid line stops all further loading, even if it is only a comment.
    if (!util::is_valid_utf8(lines[i])) return;
    std::string trimmed = util::trim(lines[i]);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The untrimmed line is parsed, because Parser skips its own leading blanks.
    std::string logical(lines[i]);
    while (open_at_end(logical)) {
      if (i + 1 >= lines.size()) return;  // a quote still open at the end of the file
      ++i;
      if (!util::is_valid_utf8(lines[i])) return;
      logical += '\n';
      logical.append(lines[i]);
    }
    // The Parser sees earlier as it stands before this line, so a line cannot refer to its own
    // name.
    auto p = Parser(env, earlier).pair(logical);
    if (!p) return;
    // emplace leaves an existing entry unchanged, so later substitutions use the first value given
    // for a name.
    earlier.emplace(p->name, p->value);
    apply(*p);
  }
}

std::optional<std::filesystem::path> find_file(const std::filesystem::path& start) {
  std::filesystem::path current = start;
  for (;;) {
    // From /a/b this checks /a/b/../.env, then /a/../.env, then /../.env; the parent of "/" is
    // "/", which ends the loop.
    auto candidate = current / ".." / ".env";
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    // Any status error other than the file being absent stops the search.
    if (ec && st.type() != std::filesystem::file_type::not_found) return std::nullopt;
    if (st.type() == std::filesystem::file_type::regular) return candidate;
    auto parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
}

void load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto file = find_file(cwd);
  if (!file) return;
  auto text = framework::read_file(*file, framework::kTextFileBytes);
  if (!text.ok()) return;
  std::string_view body = *text;
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // A variable whose value is not valid UTF-8 counts as unset, both for substitution and below,
  // where it is then overwritten.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  parse(body, env, [&](const Pair& p) {
    // A variable that is already set keeps its value.
    if (env(p.name)) return;
    // The system cannot hold a NUL in a variable; such a pair is left out.
    if (p.value.find('\0') != std::string::npos) return;
    ::setenv(p.name.c_str(), p.value.c_str(), 1);
  });
}

}  // namespace pelnira::lib::dotenv
