/*
 * Checks the dotenv loader in three ways: the format rules through parse with a lookup and a store
 * callback, the upward search for a .env file, and load applying a found file to the real process
 * environment. load_into makes one map serve as both the environment the parser looks names up in
 * and the place each parsed pair is stored. Because of that, a pair stored from an earlier line is
 * visible to substitutions on later lines. Each format case is a starting environment, a file text
 * and the map expected afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/dotenv.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::lib;
using pelnira::test::TempDir;

namespace {

using Env = std::map<std::string, std::string>;

// Runs the file text through the loader's rules against a given environment and returns what
// the environment holds afterwards.
Env load_into(Env env, std::string_view text) {
  // Substitution reads through the lookup, so "$F" in the table finds F only because the store
  // callback already put the earlier line's F=file into the same map.
  dotenv::parse(
      text,
      [&](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](const dotenv::Pair& p) { env.emplace(p.name, p.value); });
  return env;
}

struct Case {
  const char* what;
  Env env;
  const char* text;
  Env expected;
};

}  // namespace

// A malformed line stops loading but keeps the pairs before it, so "A=1\nB=2\nC D\nE=5" keeps A
// and B and drops E. When the first line is the bad one, as in "1A=x" or an unclosed "${X", the
// result is empty. An unbraced name ends at an underscore, so $FOO_BAR reads FOO and gives
// "x_BAR", while ${FOO_BAR} gives "y".
TEST(Dotenv, FormatTable) {
  const Case cases[] = {
      {"plain pairs, comments and blank lines", {}, "# c\n\nA=1\n  B = two  # note\n", {{"A", "1"}, {"B", "two"}}},
      {"environment wins", {{"PELNIRA_API_URL", "http://env"}}, "PELNIRA_API_URL=http://file\n",
       {{"PELNIRA_API_URL", "http://env"}}},
      {"first value wins", {}, "A=first\nA=second\n", {{"A", "first"}}},
      {"third line malformed ends loading", {}, "A=1\nB=2\nC D\nE=5\n", {{"A", "1"}, {"B", "2"}}},
      {"export word", {}, "export PELNIRA_API_URL=http://x\n", {{"PELNIRA_API_URL", "http://x"}}},
      {"a variable called export", {}, "export = 3\n", {{"export", "3"}}},
      {"unquoted value with a space is malformed", {}, "A=1\nB=x y\nC=3\n", {{"A", "1"}}},
      {"hash touching the value is part of it", {}, "A=b#c\nB=#only comment\n", {{"A", "b#c"}, {"B", ""}}},
      {"empty value", {}, "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"single quotes are literal", {}, "A='x $HOME \\n'\n", {{"A", "x $HOME \\n"}}},
      {"double-quote escapes", {}, R"(A="a\"b\\c\$d\ e\nf")", {{"A", "a\"b\\c$d e\nf"}}},
      {"unknown escape is malformed", {}, "A=1\nB=\"\\t\"\nC=3\n", {{"A", "1"}}},
      {"runs joined", {}, "A=ab'c d'\"e\"f\n", {{"A", "abc def"}}},
      {"substitution from environment, then file, then nothing", {{"E", "env"}},
       "F=file\nA=$E-${F}-$MISSING.\n", {{"E", "env"}, {"F", "file"}, {"A", "env-file-."}}},
      {"underscore ends an unbraced name", {{"FOO", "x"}, {"FOO_BAR", "y"}}, "A=$FOO_BAR\nB=${FOO_BAR}\n",
       {{"FOO", "x"}, {"FOO_BAR", "y"}, {"A", "x_BAR"}, {"B", "y"}}},
      {"no substitution in single quotes", {{"E", "env"}}, "A='$E'\nB=\"$E\"\n", {{"E", "env"}, {"A", "$E"}, {"B", "env"}}},
      {"multi-line double quotes", {}, "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"multi-line single quotes keep carriage returns out", {}, "A='x\r\ny'\r\nB=2\r\n", {{"A", "x\ny"}, {"B", "2"}}},
      {"quote open at end of file is malformed", {}, "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
      {"unclosed brace is malformed", {}, "A=${X\nB=1\n", {}},
      {"name with dots", {}, "a.b_1=v\n", {{"a.b_1", "v"}}},
      {"bad name", {}, "1A=x\n", {}},
      {"invalid UTF-8 line ends loading", {}, "A=1\nB=\xff\nC=3\n", {{"A", "1"}}},
  };
  // Each case starts from a fresh copy of its own environment, so cases cannot leak pairs into one
  // another.
  for (const auto& c : cases) EXPECT_EQ(load_into(c.env, c.text), c.expected) << c.what;
}

// The search starts at c and finds a/.env two levels up even though b has none. A directory that
// happens to be named .env is skipped, so the search goes on past it to the file.
TEST(Dotenv, FindsTheGrandparentsFileWhenTheParentHasNone) {
  TempDir dir;
  auto cwd = dir.path() / "a" / "b" / "c";
  std::filesystem::create_directories(cwd);
  { std::ofstream(dir.path() / "a" / ".env") << "X=1\n"; }
  // "../.env" from c is b/.env (absent); from b it is a/.env.
  auto found = dotenv::find_file(cwd);
  ASSERT_TRUE(found.has_value());
  // equivalent() is used because the returned path may be spelled differently from the built one
  // while naming the same file.
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir.path() / "a" / ".env"));
  // A folder called .env is passed over.
  std::filesystem::create_directories(dir.path() / "a" / "b" / ".env");
  found = dotenv::find_file(cwd);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir.path() / "a" / ".env"));
}

// The file starts with a UTF-8 byte order mark, and T1 is still read as a name, so the mark must
// be stripped. T1 keeps its environment value "env", T2 comes from the file, and T3's ${T1} uses
// the environment's value, giving "envx".
TEST(Dotenv, LoadAppliesTheFileToTheProcessEnvironment) {
  TempDir dir;
  auto cwd = dir.path() / "w";
  std::filesystem::create_directories(cwd);
  {
    std::ofstream(dir.path() / ".env", std::ios::binary)
        << "\xEF\xBB\xBFPELNIRA_DOTENV_T1=file\nPELNIRA_DOTENV_T2=file\nPELNIRA_DOTENV_T3=${PELNIRA_DOTENV_T1}x\n";
  }
  ::setenv("PELNIRA_DOTENV_T1", "env", 1);
  ::unsetenv("PELNIRA_DOTENV_T2");
  ::unsetenv("PELNIRA_DOTENV_T3");
  auto old = std::filesystem::current_path();
  // load searches from the current directory, which is process-wide, so it is restored right after
  // the call and before any assertion can return early.
  std::filesystem::current_path(cwd);
  dotenv::load();
  std::filesystem::current_path(old);
  EXPECT_STREQ(std::getenv("PELNIRA_DOTENV_T1"), "env");
  EXPECT_STREQ(std::getenv("PELNIRA_DOTENV_T2"), "file");
  EXPECT_STREQ(std::getenv("PELNIRA_DOTENV_T3"), "envx");
  // The variables are removed so later tests in the same process start without them.
  for (auto n : {"PELNIRA_DOTENV_T1", "PELNIRA_DOTENV_T2", "PELNIRA_DOTENV_T3"}) ::unsetenv(n);
}
