/*
 * Exercises the simulated registry and the JSON machine state it keeps in a temporary folder.
 * SimRegistry opens and creates keys per hive through a shared MachineState, matches names without
 * regard to case, and keeps each name's first spelling. ClassesRoot shows the user's
 * Software\Classes over the machine's. A deny_write flag placed straight into the state refuses
 * writes at that key and below it. MachineState::update applies a change, and two instances on the
 * same folder lose no increments.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "platform/sim/machine_state.hpp"
#include "platform/sim/registry.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::platform;
using pelnira::test::TempDir;

TEST(RegistrySim, NewMachineHasItsGuidAndNamesIgnoreCase) {
  TempDir dir;
  sim::SimRegistry reg(std::make_shared<sim::MachineState>(dir.path()));
  // A fresh machine already holds this key and its MachineGuid; the mixed spelling of the path
  // checks that path parts match without regard to case.
  auto key = reg.open_key(RegistryHive::LocalMachine, "software\\MICROSOFT\\cryptography", RegistryAccess::Read);
  ASSERT_TRUE(key.ok()) << key.error();
  auto guid = (*key)->read_string("machineguid");
  ASSERT_TRUE(guid.ok());
  // Length 36 with a dash at index 8 is the 8-4-4-4-12 text form of a GUID.
  EXPECT_EQ(guid->size(), 36u);
  EXPECT_EQ((*guid)[8], '-');
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "machine-state.json").c_str(), &st), 0);
  // Creating the registry already wrote the state file, with owner-only read and write
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto run = reg.create_key(RegistryHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE((*run)->write_string("Pelnira", "C:\\p.exe").ok());
  ASSERT_TRUE((*run)->write_dword("Count", 7).ok());
  // A write under another spelling replaces the value and keeps the first spelling.
  ASSERT_TRUE((*run)->write_string("PELNIRA", "C:\\q.exe").ok());
  EXPECT_EQ(*(*run)->read_string("pelnira"), "C:\\q.exe");
  EXPECT_EQ(*(*run)->read_dword("COUNT"), 7u);
  // Pelnira was written before Count, yet Count is listed first, so names come back sorted rather
  // than in the order they were written.
  EXPECT_EQ(*(*run)->value_names(), (std::vector<std::string>{"Count", "Pelnira"}));
  // Count holds a DWORD, so reading it as a string fails even though the name exists.
  EXPECT_FALSE((*run)->read_string("Count").ok());
  EXPECT_EQ((*run)->read_string("absent").error(), kRegistryNotFound);
  EXPECT_EQ((*run)->read_string("absent").error_kind(), pelnira::util::ErrorKind::NotFound);
  ASSERT_TRUE((*run)->delete_value("pelnira").ok());
  EXPECT_FALSE((*run)->read_string("Pelnira").ok());

  auto ro = reg.open_key(RegistryHive::CurrentUser, "Software", RegistryAccess::Read);
  ASSERT_TRUE(ro.ok());
  // A key opened for Read refuses any write, here to its default value "".
  EXPECT_EQ((*ro)->write_string("", "x").error(), kRegistryAccessDenied);
  EXPECT_EQ(reg.open_key(RegistryHive::CurrentUser, "Software\\Nope", RegistryAccess::Read).error(), kRegistryNotFound);
  EXPECT_EQ(reg.open_key(RegistryHive::CurrentUser, "Software\\Nope", RegistryAccess::Read).error_kind(),
            pelnira::util::ErrorKind::NotFound);
}

TEST(RegistrySim, ClassesRootMergesUserClassesOverMachineClasses) {
  TempDir dir;
  auto machine = std::make_shared<sim::MachineState>(dir.path());
  sim::SimRegistry reg(machine);
  // Neither side has the class yet, so the merged view has nothing to open.
  EXPECT_FALSE(reg.open_key(RegistryHive::ClassesRoot, "pelnira\\shell\\open\\command", RegistryAccess::Read).ok());

  auto lm = reg.create_key(RegistryHive::LocalMachine, "SOFTWARE\\Classes\\pelnira\\shell\\open\\command");
  ASSERT_TRUE(lm.ok());
  ASSERT_TRUE((*lm)->write_string("", "\"C:\\old.exe\" \"%1\"").ok());
  ASSERT_TRUE((*lm)->write_string("Machine", "m").ok());
  // The ClassesRoot spelling differs from the machine key's, and the machine key is still found.
  auto cr = reg.open_key(RegistryHive::ClassesRoot, "Pelnira\\Shell\\Open\\Command", RegistryAccess::Read);
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(*(*cr)->read_string(""), "\"C:\\old.exe\" \"%1\"");

  auto scheme = reg.create_key(RegistryHive::CurrentUser, "Software\\Classes\\pelnira");
  ASSERT_TRUE(scheme.ok());
  ASSERT_TRUE((*scheme)->write_string("URL Protocol", "").ok());
  auto cmd = (*scheme)->create_subkey("shell\\open\\command");
  ASSERT_TRUE(cmd.ok());
  ASSERT_TRUE((*cmd)->write_string("", "\"C:\\new.exe\" \"%1\"").ok());
  ASSERT_TRUE((*scheme)->create_subkey("DefaultIcon").ok());

  // The user's value shadows the machine's; values only the machine has still show through.
  EXPECT_EQ(*(*cr)->read_string(""), "\"C:\\new.exe\" \"%1\"");
  // "machine" matches the value written as "Machine", which exists only on the machine side.
  EXPECT_EQ(*(*cr)->read_string("machine"), "m");
  auto root = reg.open_key(RegistryHive::ClassesRoot, "PELNIRA", RegistryAccess::Read);
  ASSERT_TRUE(root.ok());
  // The user side gives DefaultIcon and shell, the machine side gives shell, and each appears
  // once, sorted.
  EXPECT_EQ(*(*root)->subkey_names(), (std::vector<std::string>{"DefaultIcon", "shell"}));

  ASSERT_TRUE(reg.delete_key_tree(RegistryHive::CurrentUser, "software\\classes\\PELNIRA").ok());
  // The handle opened before the user's key existed reads the merge as it is now, so the machine's
  // command is back.
  EXPECT_EQ(*(*cr)->read_string(""), "\"C:\\old.exe\" \"%1\"");
}

TEST(RegistrySim, DeniedKeyRefusesWritesBelowIt) {
  TempDir dir;
  auto machine = std::make_shared<sim::MachineState>(dir.path());
  sim::SimRegistry reg(machine);
  ASSERT_TRUE(machine
                  ->update([](pelnira::util::json& s) -> pelnira::util::Status {
                    // The flag is set in the raw JSON of the key, created here if it is missing.
                    auto k = sim::reg::ensure_key(s, RegistryHive::CurrentUser, sim::reg::split_path("Software\\Locked"));
                    if (!k.ok()) return k.take_error();
                    (**k)["deny_write"] = true;
                    return {};
                  })
                  .ok());
  // The deny covers keys below Locked, so creating Sub under it is refused.
  EXPECT_EQ(reg.create_key(RegistryHive::CurrentUser, "Software\\Locked\\Sub").error(), kRegistryAccessDenied);
  EXPECT_EQ(reg.open_key(RegistryHive::CurrentUser, "Software\\Locked", RegistryAccess::ReadWrite).error(),
            kRegistryAccessDenied);
  // Only write access is refused; reading the locked key still works.
  EXPECT_TRUE(reg.open_key(RegistryHive::CurrentUser, "Software\\Locked", RegistryAccess::Read).ok());
}

TEST(MachineState, ConcurrentUpdatesAreNotLost) {
  TempDir dir;
  // Two separate instances share one folder, and the total of 100 holds only if each increment
  // sees the other instance's writes.
  sim::MachineState a(dir.path()), b(dir.path());
  auto bump = [](sim::MachineState& m) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(m.update([](pelnira::util::json& s) -> pelnira::util::Status {
                     s["counter"] = s.value("counter", 0) + 1;
                     return {};
                   }).ok());
    }
  };
  std::thread t1([&] { bump(a); });
  std::thread t2([&] { bump(b); });
  t1.join();
  t2.join();
  EXPECT_EQ((*a.read())["counter"], 100);
  // A failed change writes nothing.
  EXPECT_FALSE(a.update([](pelnira::util::json& s) -> pelnira::util::Status {
                  s["counter"] = 0;
                  return pelnira::util::err("no");
                }).ok());
  // b, the other instance, still reads 100, so the zero from the failed change never reached the
  // shared state.
  EXPECT_EQ((*b.read())["counter"], 100);
}
