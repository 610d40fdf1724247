/*
 * Drives SimWfp through the engine calls a filtering-platform client makes. A session is opened
 * with engine_open, providers, sublayers, callouts and provider contexts are added under it, and
 * filters must refer to objects that exist and suit their layer. The helpers build objects keyed
 * by a GUID with one chosen byte. add_base lays down exactly what good_filter points at, so each
 * case changes one thing and checks the returned status. Further tests cover deletion order,
 * transactions, dynamic-session cleanup, app-id blobs and the publishing of committed objects to a
 * shared machine-state file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/sim/machine_state.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "test_support/temp_dir.hpp"
#include "util/unicode.hpp"

using pelnira::platform::sim::SimWfp;

namespace pelnira::platform::wfp {
namespace {

// Only byte 0 is set, so different small numbers give distinct keys the tests can refer to by
// number.
Guid key(uint8_t n) {
  Guid g;
  g.bytes[0] = n;
  return g;
}

// The name is converted to UTF-16; the optional second member is left unset.
DisplayData named(const char* n) { return DisplayData{pelnira::util::to_utf16(n), std::nullopt}; }

Provider provider(uint8_t k) {
  Provider p;
  p.key = key(k);
  p.display = named("p");
  return p;
}

// flags defaults to 0, so a sublayer is not persistent unless a caller asks for it.
SubLayer sublayer(uint8_t k, uint8_t prov, uint32_t flags = 0) {
  SubLayer s;
  s.key = key(k);
  s.display = named("s");
  s.flags = flags;
  s.provider_key = key(prov);
  return s;
}

Callout callout(uint8_t k, uint8_t prov, uint32_t flags, const Guid& layer) {
  Callout c;
  c.key = key(k);
  c.display = named("c");
  c.flags = flags;
  c.provider_key = key(prov);
  c.applicable_layer = layer;
  return c;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void.
EngineHandle open_session(SimWfp& w, bool dynamic) {
  Session s;
  s.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
  EngineHandle h = 0;
  EXPECT_EQ(w.engine_open(RPC_C_AUTHN_WINNT, s, &h), kSuccess);
  return h;
}

// Provider 1, sublayer 2, callout 3 (uses a context) at the connect layer, context 4.
void add_base(SimWfp& w, EngineHandle h) {
  ASSERT_EQ(w.provider_add(h, provider(1)), kSuccess);
  ASSERT_EQ(w.sublayer_add(h, sublayer(2, 1)), kSuccess);
  ASSERT_EQ(w.callout_add(h, callout(3, 1, FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT, FWPM_LAYER_ALE_CONNECT_REDIRECT_V4),
                          nullptr),
            kSuccess);
  ProviderContext pc;
  pc.key = key(4);
  pc.display = named("pc");
  pc.provider_key = key(1);
  pc.data = std::vector<uint8_t>(20, 0);
  ASSERT_EQ(w.provider_context_add(h, pc, nullptr), kSuccess);
}

// Passes every check filter_add makes against add_base's objects. Weight 15 as Uint8 is accepted
// while 16 is out of bounds, and the action names callout 3 with context 4. The condition holds
// the blob by pointer, so app must stay alive until filter_add returns; the later check on
// condition_blobs shows the bytes are copied.
Filter good_filter(const ByteBlob* app) {
  Filter f;
  f.display = named("f");
  f.flags = FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT;
  f.provider_key = key(1);
  f.layer_key = FWPM_LAYER_ALE_CONNECT_REDIRECT_V4;
  f.sublayer_key = key(2);
  f.weight = Value{DataType::Uint8, 15, nullptr};
  f.conditions.push_back(FilterCondition{FWPM_CONDITION_ALE_APP_ID, MatchType::Equal, Value{DataType::ByteBlob, 0, app}});
  f.action = Action{FWP_ACTION_CALLOUT_TERMINATING, key(3)};
  f.provider_context_key = key(4);
  return f;
}

}  // namespace

TEST(WfpSim, GuidTextRoundTripAndMemoryOrder) {
  // Text is stored in the mixed-endian GUID layout. The first group lands byte-reversed (0x4f at
  // byte 0, 0x3c at byte 3) and the second group is reversed too (0x01 at byte 4), while the last
  // eight bytes keep text order (0x43 at byte 8). guid_text writes without braces, and unparseable
  // text gives the zero GUID.
  Guid g = guid_from_text("{3c5a284f-af01-51fa-4361-6c6c50424144}");
  EXPECT_EQ(g.bytes[0], 0x4f);
  EXPECT_EQ(g.bytes[3], 0x3c);
  EXPECT_EQ(g.bytes[4], 0x01);
  EXPECT_EQ(g.bytes[8], 0x43);
  EXPECT_EQ(guid_text(g), "3c5a284f-af01-51fa-4361-6c6c50424144");
  EXPECT_TRUE(guid_from_text("not-a-guid").is_zero());
}

TEST(WfpSim, FilterReferencesAndFlagsAreChecked) {
  SimWfp w;
  EngineHandle h = open_session(w, true);
  add_base(w, h);
  ByteBlob app{{1, 2, 3}};
  // Each case breaks one property of an otherwise valid filter and expects its specific status.
  // The session is dynamic, which is why the persistent flag is refused. The callout lives at the
  // connect layer, so moving the filter to the bind layer makes that callout incompatible.
  struct Case {
    const char* name;
    void (*mutate)(Filter&);
    Status expected;
  } cases[] = {
      {"no name", [](Filter& f) { f.display.name.reset(); }, FWP_E_NULL_DISPLAY_NAME},
      {"unknown provider", [](Filter& f) { f.provider_key = key(9); }, FWP_E_PROVIDER_NOT_FOUND},
      {"unknown layer", [](Filter& f) { f.layer_key = key(9); }, FWP_E_LAYER_NOT_FOUND},
      {"unknown sublayer", [](Filter& f) { f.sublayer_key = key(9); }, FWP_E_SUBLAYER_NOT_FOUND},
      {"unknown callout", [](Filter& f) { f.action.callout_key = key(9); }, FWP_E_CALLOUT_NOT_FOUND},
      {"callout of another layer", [](Filter& f) { f.layer_key = FWPM_LAYER_ALE_BIND_REDIRECT_V4; },
       FWP_E_INCOMPATIBLE_LAYER},
      {"unknown context", [](Filter& f) { f.provider_context_key = key(9); }, FWP_E_PROVIDER_CONTEXT_NOT_FOUND},
      {"context without a callout", [](Filter& f) { f.action = Action{FWP_ACTION_PERMIT, {}}; },
       FWP_E_CONTEXT_INCOMPATIBLE_WITH_CALLOUT},
      {"weight out of range", [](Filter& f) { f.weight.number = 16; }, FWP_E_OUT_OF_BOUNDS},
      {"weight of a wrong type", [](Filter& f) { f.weight.type = DataType::ByteBlob; }, FWP_E_INVALID_WEIGHT},
      {"app id not a blob", [](Filter& f) { f.conditions[0].value.type = DataType::Uint64; }, FWP_E_TYPE_MISMATCH},
      {"unknown flag", [](Filter& f) { f.flags |= 0x100; }, FWP_E_INVALID_FLAGS},
      {"persistent in a dynamic session", [](Filter& f) { f.flags |= FWPM_FILTER_FLAG_PERSISTENT; },
       FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
  };
  for (auto& c : cases) {
    // A fresh filter per case keeps one mutation from carrying into the next.
    Filter f = good_filter(&app);
    c.mutate(f);
    EXPECT_EQ(w.filter_add(h, f, nullptr), c.expected) << c.name;
  }
  // No refused add may leave a filter behind. The accepted one records the id written through &id
  // and keeps its own copy of the blob bytes.
  EXPECT_TRUE(w.filters().empty());
  uint64_t id = 0;
  ASSERT_EQ(w.filter_add(h, good_filter(&app), &id), kSuccess);
  ASSERT_EQ(w.filters().size(), 1u);
  EXPECT_EQ(w.filters()[0].id, id);
  EXPECT_EQ(w.filters()[0].object.condition_blobs[0], (std::vector<uint8_t>{1, 2, 3}));
}

TEST(WfpSim, DuplicatesInUseAndDeletes) {
  SimWfp w;
  EngineHandle h = open_session(w, false);
  add_base(w, h);
  // Re-adding an existing key is refused.
  EXPECT_EQ(w.provider_add(h, provider(1)), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(w.sublayer_add(h, sublayer(2, 1)), FWP_E_ALREADY_EXISTS);
  // The callout names provider 8, which was never added.
  EXPECT_EQ(w.callout_add(h, callout(5, 8, 0, FWPM_LAYER_ALE_BIND_REDIRECT_V4), nullptr),
            FWP_E_PROVIDER_NOT_FOUND);
  // A persistent object cannot hang on a provider that dies with the engine.
  EXPECT_EQ(w.sublayer_add(h, sublayer(6, 1, FWPM_SUBLAYER_FLAG_PERSISTENT)),
            FWP_E_LIFETIME_MISMATCH);
  ByteBlob app{{7}};
  uint64_t id = 0;
  ASSERT_EQ(w.filter_add(h, good_filter(&app), &id), kSuccess);
  // Every object refuses deletion while something refers to it. Teardown must therefore go filter,
  // then callout and context, then sublayer, then provider, and a second delete reports not-found.
  EXPECT_EQ(w.callout_delete_by_key(h, key(3)), FWP_E_IN_USE);
  EXPECT_EQ(w.provider_context_delete_by_key(h, key(4)), FWP_E_IN_USE);
  EXPECT_EQ(w.sublayer_delete_by_key(h, key(2)), FWP_E_IN_USE);
  EXPECT_EQ(w.provider_delete_by_key(h, key(1)), FWP_E_IN_USE);
  EXPECT_EQ(w.filter_delete_by_id(h, id), kSuccess);
  EXPECT_EQ(w.filter_delete_by_id(h, id), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(w.callout_delete_by_key(h, key(3)), kSuccess);
  EXPECT_EQ(w.provider_context_delete_by_key(h, key(4)), kSuccess);
  EXPECT_EQ(w.sublayer_delete_by_key(h, key(2)), kSuccess);
  EXPECT_EQ(w.provider_delete_by_key(h, key(1)), kSuccess);
  EXPECT_EQ(w.provider_delete_by_key(h, key(1)), FWP_E_PROVIDER_NOT_FOUND);
  // A plain session's objects outlive it.
  add_base(w, h);
  EXPECT_EQ(w.engine_close(h), kSuccess);
  EXPECT_EQ(w.providers().size(), 1u);
  // A closed handle cannot be closed again.
  EXPECT_EQ(w.engine_close(h), kErrorInvalidHandle);
}

TEST(WfpSim, TransactionsAndDynamicSessions) {
  SimWfp w;
  EngineHandle a = open_session(w, true);
  EngineHandle b = open_session(w, true);
  ASSERT_EQ(w.provider_add(a, provider(1)), kSuccess);
  // Commit and abort need an open transaction. Only one transaction may be open across all
  // sessions: a second begin on a reports in progress, while b's begin and even b's plain add time
  // out.
  EXPECT_EQ(w.transaction_commit(a), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(w.transaction_abort(a), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(w.transaction_begin(a, 0), kSuccess);
  EXPECT_EQ(w.transaction_begin(a, 0), FWP_E_TXN_IN_PROGRESS);
  EXPECT_EQ(w.transaction_begin(b, 0), FWP_E_TIMEOUT);
  EXPECT_EQ(w.provider_add(b, provider(7)), FWP_E_TIMEOUT);
  ASSERT_EQ(w.sublayer_add(a, sublayer(2, 1)), kSuccess);
  ASSERT_EQ(w.callout_add(a, callout(3, 1, 0, FWPM_LAYER_ALE_CONNECT_REDIRECT_V4), nullptr),
            kSuccess);
  // Abort rolls back only what a added inside the transaction, so the earlier provider stays.
  ASSERT_EQ(w.transaction_abort(a), kSuccess);
  EXPECT_EQ(w.sublayers().size(), 0u);
  EXPECT_EQ(w.callouts().size(), 0u);
  EXPECT_EQ(w.providers().size(), 1u);  // added outside the transaction

  ASSERT_EQ(w.transaction_begin(a, 0), kSuccess);
  ASSERT_EQ(w.sublayer_add(a, sublayer(2, 1)), kSuccess);
  ASSERT_EQ(w.transaction_commit(a), kSuccess);
  // b builds on a's provider; when a goes, everything that hangs on its objects goes too.
  ASSERT_EQ(w.callout_add(b, callout(3, 1, 0, FWPM_LAYER_ALE_CONNECT_REDIRECT_V4), nullptr),
            kSuccess);
  // Closing the dynamic session a removes its provider and its sublayer. b's callout goes with
  // them because it hangs on a's provider, while b's session stays open.
  EXPECT_EQ(w.engine_close(a), kSuccess);
  EXPECT_TRUE(w.providers().empty());
  EXPECT_TRUE(w.sublayers().empty());
  EXPECT_TRUE(w.callouts().empty());
  EXPECT_EQ(w.open_sessions(), 1u);
  EXPECT_EQ(w.engine_close(b), kSuccess);
}

TEST(WfpSim, AppIdFromFileName) {
  SimWfp w;
  pelnira::test::TempDir dir;
  // The file must exist, since missing files and missing directories give their own codes below.
  auto exe = dir.path() / "Game Dir" / "CS2.exe";
  std::filesystem::create_directories(exe.parent_path());
  std::ofstream(exe) << "x";
  ByteBlob* blob = nullptr;
  ASSERT_EQ(w.get_app_id_from_file_name(pelnira::util::to_utf16(exe.string()), &blob), kSuccess);
  ASSERT_NE(blob, nullptr);
  std::u16string text;
  // Rebuilds UTF-16 units from byte pairs, low byte first. The last unit must be a NUL, and the
  // rest must equal the canonical path lower-cased with backslashes under a fixed device prefix.
  for (size_t i = 0; i + 1 < blob->data.size(); i += 2) text += char16_t(blob->data[i] | (blob->data[i + 1] << 8));
  EXPECT_EQ(text.back(), u'\0');
  std::string expected = "\\device\\harddiskvolume1" + std::filesystem::canonical(exe).string();
  for (char& c : expected) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(pelnira::util::from_utf16(text.substr(0, text.size() - 1)), expected);
  // free_memory nulls the caller's pointer and counts the blob as freed.
  w.free_memory(&blob);
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(w.blobs_handed_out(), 1u);
  EXPECT_EQ(w.blobs_freed(), 1u);

  EXPECT_EQ(w.get_app_id_from_file_name(pelnira::util::to_utf16((dir.path() / "missing.exe").string()), &blob),
            kErrorFileNotFound);
  EXPECT_EQ(w.get_app_id_from_file_name(pelnira::util::to_utf16((dir.path() / "no" / "x.exe").string()), &blob),
            kErrorPathNotFound);
  // Failed lookups hand out no blob, and freeing a blob the simulator never handed out is counted
  // as a bad free.
  EXPECT_EQ(w.blobs_handed_out(), 1u);
  ByteBlob stray;
  ByteBlob* p = &stray;
  w.free_memory(&p);
  EXPECT_EQ(w.bad_frees(), 1u);
}

// Another process reads the engine's committed objects from the machine state: an open
// transaction's objects only once it commits, a dynamic session's objects gone when it closes.
TEST(WfpSim, CommittedObjectsArePublishedToTheMachineState) {
  pelnira::test::TempDir dir;
  auto machine = std::make_shared<pelnira::platform::sim::MachineState>(dir.path());
  // Reads the file again on each call, so every check sees what is published at that moment.
  auto section = [&] { return (*machine->read())["wfp"]; };
  std::ofstream(dir.path() / "cs2.exe") << "x";
  // Seeds the section the way an earlier process would leave it. publish_to replaces it at once
  // with this process's pid, no filters and zero sessions.
  ASSERT_TRUE(machine->update([](pelnira::util::json& s) {
    s["wfp"] = {{"pid", 1}, {"filters", {{{"id", 9}}}}};  // left by an earlier process
    return pelnira::util::Status{};
  }).ok());

  SimWfp w;
  w.publish_to(machine);
  EXPECT_EQ(section()["pid"], ::getpid());
  EXPECT_TRUE(section()["filters"].empty());
  EXPECT_EQ(section()["sessions"], 0);

  EngineHandle h = open_session(w, true);
  ASSERT_EQ(w.transaction_begin(h, 0), kSuccess);
  add_base(w, h);
  ByteBlob* app = nullptr;
  ASSERT_EQ(w.get_app_id_from_file_name(pelnira::util::to_utf16((dir.path() / "cs2.exe").string()), &app), kSuccess);
  uint64_t id = 0;
  ASSERT_EQ(w.filter_add(h, good_filter(app), &id), kSuccess);
  w.free_memory(&app);
  // While the transaction is open the session count is already published but the objects are not.
  EXPECT_TRUE(section()["filters"].empty()) << "an open transaction is not visible";
  EXPECT_TRUE(section()["providers"].empty());
  EXPECT_EQ(section()["sessions"], 1);

  ASSERT_EQ(w.transaction_commit(h), kSuccess);
  const auto s = section();
  // After commit the published section equals snapshot(). Filters list their layer, sublayer and
  // callout as GUID text and their app ids as the decoded path.
  EXPECT_EQ(s, w.snapshot());
  EXPECT_EQ(s["sessions"], 1);
  EXPECT_EQ(s["providers"].size(), 1u);
  EXPECT_EQ(s["callouts"][0]["layer"], guid_text(FWPM_LAYER_ALE_CONNECT_REDIRECT_V4));
  ASSERT_EQ(s["filters"].size(), 1u);
  const auto& f = s["filters"][0];
  EXPECT_EQ(f["id"], id);
  EXPECT_EQ(f["name"], "f");
  EXPECT_EQ(f["layer"], guid_text(FWPM_LAYER_ALE_CONNECT_REDIRECT_V4));
  EXPECT_EQ(f["sublayer"], guid_text(key(2)));
  EXPECT_EQ(f["callout"], guid_text(key(3)));
  std::string expected = "\\device\\harddiskvolume1" + std::filesystem::canonical(dir.path() / "cs2.exe").string();
  for (char& c : expected) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(f["appIds"], pelnira::util::json::array({expected}));

  // Closing the dynamic session also clears its objects from the published section and brings
  // sessions back to 0.
  ASSERT_EQ(w.engine_close(h), kSuccess);
  EXPECT_TRUE(section()["filters"].empty());
  EXPECT_TRUE(section()["providers"].empty());
  EXPECT_EQ(section()["sessions"], 0);
}

}  // namespace pelnira::platform::wfp
