// The base's update path, with a format whose DoUpdate the test supplies:
// the plan made of the host's list, its refusals, the output stream (counting,
// seeking back where the host's stream can), new data, the password, and no
// success without a read-back.
#include <gtest/gtest.h>

#include <functional>

#include "archive/qor7zArchive.h"
#include "tests/fakehost/UpdateSession.h"

using namespace fakehost;

namespace {

// Runs the base's UpdateItems from the host's list to the finished output. TRun opens a
// TWriterArchive of three items, gives the list to a fake update callback and keeps the result
// code. The base turns the list into a plan, and DoUpdate hands its context to the Body that the
// test supplied. A Body has to call SetVerified, or the base fails the update. After a failure the
// tests read the reason from UpdateRefusal.
class TWriterArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(TWriterArchive)
  static GUID GetFormatClassID() { return MakeGuid(9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1); }
  static std::wstring GetFormatName() { return L"Writer"; }
  static bool GetFormatUpdate() { return true; }

  // Has to agree with KeepAll(3) in the tests: the base checks the indices in the list against
  // this count.
  UInt32 Items = 3;
  std::function<void(TUpdateContext&)> Body;
  // A text set here makes the base refuse the update with E_NOTIMPL and give this text as the
  // reason.
  std::string ReadOnly;

  void DoOpen(const UInt64*, IArchiveOpenCallback*) override {}
  void DoGetNumberOfItems(UInt32* count) override { *count = Items; }
  // Gives the paths entry0, entry1 and so on, from which a kept item gets its name in the plan
  // test.
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override {
    if (propID == kpidPath) SetPropText(value, L"entry" + std::to_wstring(index));
  }
  void DoUpdate(TUpdateContext& update) override {
    if (Body) Body(update);
  }
  std::string DoReadOnlyReason() override { return ReadOnly; }
};

struct TRun {
  TqorComPtr<TWriterArchive> Archive;
  TqorComPtr<TFakeUpdateCallback> Callback = Make<TFakeUpdateCallback>();
  TqorComPtr<TFakeUpdateOutStream> Out = Make<TFakeUpdateOutStream>();
  // Starts as a failure, so a run that was never updated cannot pass for a success.
  HRESULT Result = E_FAIL;

  explicit TRun(bool asFile = true)
      : Archive(static_cast<TWriterArchive*>(ArchiveClassOf<TWriterArchive>().Create())) {
    auto stream = Make<TFakeInStream>(Bytes(100));
    auto cb = Make<TFakeOpenCallback>();
    // Whether the open callback knows a file size tells the base if the archive is the file itself
    // or an item inside another. Without a size, updates are refused.
    cb->HasSize = asFile;
    cb->Size = 100;
    EXPECT_EQ(S_OK, Archive->Open(stream.Get(), nullptr, cb.Get()));
  }
  // Can be called again on the same run, as the archive stays open. It returns the run itself so
  // that the result can be read in the same expression.
  TRun& Update(const TUpdateList& list) {
    Callback->Items = list.Entries;
    Result =
        Archive->UpdateItems(Out.Get(), static_cast<UInt32>(list.Entries.size()), Callback.Get());
    return *this;
  }
  // Includes bytes that were in the output before the update started, such as "HEAD:" in the seek
  // test.
  std::string Written() const { return std::string(Out->Data.begin(), Out->Data.end()); }
};

}  // namespace

TEST(ArchiveUpdate, ThePlanIsTheHostsList) {
  TRun run;
  Tqor7zArchive::TUpdatePlan plan;
  std::vector<std::string> names;
  run.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    // The plan is copied for the checks after the update, while the names are asked for here,
    // where the context still exists.
    plan = u.Plan;
    for (size_t i = 0; i < u.Plan.Items.size(); ++i) names.push_back(u.ItemName(i));
    u.SetVerified();
  };
  run.Update(TUpdateList::KeepAll(3)
                 .Rename(1, L"dir\\renamed")
                 .Replace(2, L"entry2", ToBytes("new bytes"))
                 .Delete(0)
                 .Add(L"dir/new", ToBytes("abc"))
                 .Add(L"folder", Bytes(), true));
  ASSERT_EQ(S_OK, run.Result) << run.Archive->UpdateRefusal();
  ASSERT_EQ(4u, plan.Items.size());
  // Entry 0 was deleted, so the renamed entry 1 comes first in the plan. The host's backslash has
  // become a slash.
  const auto& r = plan.Items[0];
  EXPECT_TRUE(!r.NewData && r.NewProps && r.IndexInArchive == 1 && r.Path == "dir/renamed");
  const auto& p = plan.Items[1];
  EXPECT_TRUE(p.NewData && p.NewProps && p.IndexInArchive == 2 && p.HasSize && p.Size == 9);
  const auto& a = plan.Items[2];
  EXPECT_TRUE(a.NewData && a.IndexInArchive == Tqor7zArchive::kNoIndexInArchive &&
              a.Path == "dir/new" && !a.IsDir && a.Size == 3);
  EXPECT_TRUE(plan.Items[3].IsDir);
  // Has one place for each old entry: entry 0 is gone (-1), entry 1 became item 0 and entry 2 item
  // 1. Added items do not appear here.
  EXPECT_EQ((std::vector<Int32>{-1, 0, 1}), plan.ItemOfEntry);
  EXPECT_EQ(1u, plan.Deleted());
  EXPECT_EQ((std::vector<std::string>{"dir/renamed", "entry2", "dir/new", "folder"}), names);
  // A kept item is named by the archive.
  TRun kept;
  kept.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    // The list gives no new properties for this item, so the name comes from the archive's
    // kpidPath.
    EXPECT_EQ("entry1", u.ItemName(1));
    u.SetVerified();
  };
  EXPECT_EQ(S_OK, kept.Update(TUpdateList::KeepAll(3)).Result);
}

// Lists that contradict the archive are refused with E_INVALIDARG before the format sees them. The
// index 0xFFFFFFFF means no old entry, and such an item has to bring both new data and new
// properties. Naming an entry twice is refused even where one of the two items replaces it.
TEST(ArchiveUpdate, ListsThatNameNoEntryOrOneTwice) {
  auto entry = [](Int32 data, Int32 props, UInt32 index) {
    TUpdateEntry e;
    e.NewData = data;
    e.NewProps = props;
    e.IndexInArchive = index;
    e.Path = L"p";
    return e;
  };
  struct TCase {
    std::vector<TUpdateEntry> Entries;
    std::string Reason;
  };
  const TCase cases[] = {
      {{entry(0, 0, 0), entry(0, 0, 7)}, "update item 1 names entry 7 of an archive of 3"},
      {{entry(0, 0, 1), entry(1, 1, 1)}, "update items 0 and 1 both name entry 1"},
      {{entry(0, 1, 0xFFFFFFFFu)}, "update item 0 keeps the data of no entry"},
      {{entry(1, 0, 0xFFFFFFFFu)}, "update item 0 keeps the properties of no entry"},
  };
  for (const TCase& c : cases) {
    TRun run;
    bool called = false;
    run.Archive->Body = [&](Tqor7zArchive::TUpdateContext&) { called = true; };
    TUpdateList list;
    list.Entries = c.Entries;
    run.Update(list);
    EXPECT_EQ(E_INVALIDARG, run.Result);
    EXPECT_EQ(c.Reason, run.Archive->UpdateRefusal());
    EXPECT_FALSE(called);
  }
}

TEST(ArchiveUpdate, RefusalsEveryFormatShares) {
  // Opened as an item of another archive; read-only; not read back.
  TRun inner(false);
  inner.Update(TUpdateList::KeepAll(3));
  EXPECT_EQ(E_NOTIMPL, inner.Result);
  EXPECT_EQ("the Writer archive was opened as an item of another archive, not as the file: an "
            "update would write it alone over the whole file (name the format, e.g. -tWriter, "
            "so that 7-Zip opens the file itself)",
            inner.Archive->UpdateRefusal());
  TRun readOnly;
  readOnly.Archive->ReadOnly = "it cannot";
  EXPECT_EQ(E_NOTIMPL, readOnly.Update(TUpdateList::KeepAll(3)).Result);
  EXPECT_EQ("it cannot", readOnly.Archive->UpdateRefusal());
  TRun unchecked;
  // Writing alone is not enough: without SetVerified the update ends with E_FAIL, although the
  // write itself succeeded.
  unchecked.Archive->Body = [](Tqor7zArchive::TUpdateContext& u) { u.Out().WriteAll("abc"); };
  EXPECT_EQ(E_FAIL, unchecked.Update(TUpdateList::KeepAll(3)).Result);
  EXPECT_EQ("the Writer archive written was not read back", unchecked.Archive->UpdateRefusal());
  // A success leaves no reason behind.
  unchecked.Archive->Body = [](Tqor7zArchive::TUpdateContext& u) { u.SetVerified(); };
  EXPECT_EQ(S_OK, unchecked.Update(TUpdateList::KeepAll(3)).Result);
  EXPECT_EQ("", unchecked.Archive->UpdateRefusal());
}

// Places in the output stream count from where the host's stream stood. On the seekable one,
// "abcdef" becomes "abXYef" by writing at 2, then "abXYef!!" at the end, and Truncate(7) leaves
// "abXYef!".
TEST(ArchiveUpdate, TheOutputStreamSeeksBackWhereTheHostsCan) {
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "sequential");
    TRun run;
    run.Out->Seekable = seekable;
    // The host's stream does not start at 0: places count from where it was.
    run.Out->Data = ToBytes("HEAD:");
    run.Out->Position = 5;
    run.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
      Tqor7zUpdateOutStream& out = u.Out();
      EXPECT_EQ(seekable, out.CanSeek());
      out.WriteAll("abcdef");
      EXPECT_EQ(6u, out.Position());
      out.SeekTo(2);  // raises E_NOTIMPL on a sequential stream
      out.WriteAll("XY");
      EXPECT_EQ(4u, out.Position());
      // Overwriting inside the data moves the position to 4 but leaves the size at 6.
      EXPECT_EQ(6u, out.Size());
      out.SeekTo(out.Size());
      out.WriteAll("!!");
      out.Truncate(7);
      u.SetVerified();
    };
    run.Update(TUpdateList::KeepAll(3));
    if (seekable) {
      EXPECT_EQ(S_OK, run.Result) << run.Archive->UpdateRefusal();
      EXPECT_EQ("HEAD:abXYef!", run.Written());
    } else {
      EXPECT_EQ(E_NOTIMPL, run.Result);
      // The format gave no reason of its own, so the message is built from the bare code, here
      // E_NOTIMPL.
      EXPECT_EQ("the update failed with 0x80004001", run.Archive->UpdateRefusal());
      EXPECT_EQ("HEAD:abcdef", run.Written());
    }
  }
  // A host that takes nothing fails the update.
  TRun refusing;
  refusing.Out->FailAtWrite = 0;
  refusing.Archive->Body = [](Tqor7zArchive::TUpdateContext& u) {
    // Verified first on purpose: the write that fails afterwards still decides the result.
    u.SetVerified();
    u.Out().WriteAll("abc");
  };
  EXPECT_EQ(E_FAIL, refusing.Update(TUpdateList::KeepAll(3)).Result);
}

TEST(ArchiveUpdate, NewDataPasswordAndProgress) {
  TRun run;
  run.Callback->OfferPassword = true;
  run.Callback->OfferPassword2 = true;
  run.Callback->Password = L"secret";
  std::string got, big;
  std::wstring password;
  bool gave = false;
  run.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    u.SetTotal(100);
    // The limit of 64 bytes is well above the 7 of "payload"; the run named large below goes over
    // its limit.
    EXPECT_TRUE(u.ReadNewData(1, got, 64));
    gave = u.Password(password);
    std::wstring again;
    u.Password(again);  // asked once
    u.SetVerified();
  };
  run.Update(TUpdateList::KeepAll(3).Replace(1, L"x", ToBytes("payload")));
  ASSERT_EQ(S_OK, run.Result) << run.Archive->UpdateRefusal();
  EXPECT_EQ("payload", got);
  EXPECT_TRUE(gave);
  EXPECT_EQ(L"secret", password);
  // The prompt is preferred; asked for once.
  EXPECT_EQ(1, run.Callback->Count("CryptoGetTextPassword"));
  EXPECT_EQ(0, run.Callback->Count("CryptoGetTextPassword2"));
  EXPECT_EQ(1, run.Callback->Count("SetOperationResult"));
  // The progress is flushed at the end: 7 bytes read.
  ASSERT_FALSE(run.Callback->Calls.empty());
  EXPECT_EQ("SetCompleted", run.Callback->Calls.back().Method);
  // The Body reports no progress itself, so these 7 bytes were counted by ReadNewData.
  EXPECT_EQ(7u, run.Callback->Calls.back().Arg);

  // -p alone (ICryptoGetTextPassword2), none, a cancelled prompt, too much data.
  TRun given;
  given.Callback->OfferPassword2 = true;
  given.Callback->Password = L"p2";
  given.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    EXPECT_TRUE(u.Password(password));
    EXPECT_EQ(L"p2", password);
    u.SetVerified();
  };
  EXPECT_EQ(S_OK, given.Update(TUpdateList::KeepAll(3)).Result);
  TRun none;
  none.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    EXPECT_FALSE(u.Password(password));
    u.SetVerified();
  };
  EXPECT_EQ(S_OK, none.Update(TUpdateList::KeepAll(3)).Result);
  TRun cancelled;
  cancelled.Callback->OfferPassword = true;
  cancelled.Callback->PasswordResult = E_ABORT;
  // A cancelled prompt is not the same as no password: Password returns false where none is
  // offered, but here the update ends with the host's E_ABORT.
  cancelled.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) { u.Password(password); };
  EXPECT_EQ(E_ABORT, cancelled.Update(TUpdateList::KeepAll(3)).Result);
  TRun large;
  // The new data is 5 bytes against a limit of 4, and the refusal names the item by its new path.
  large.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) { u.ReadNewData(1, big, 4); };
  EXPECT_EQ(E_FAIL,
            large.Update(TUpdateList::KeepAll(3).Replace(1, L"x", ToBytes("12345"))).Result);
  EXPECT_EQ("x: more than 4 bytes", large.Archive->UpdateRefusal());
  // A cancel in the progress ends the update with E_ABORT.
  TRun cancel;
  // The first progress report fails, and that outweighs the SetVerified in the Body.
  cancel.Callback->FailCall("SetCompleted", 0, E_ABORT);
  cancel.Archive->Body = [&](Tqor7zArchive::TUpdateContext& u) {
    u.SetTotal(10);
    u.AddCompleted(10);
    u.SetVerified();
  };
  EXPECT_EQ(E_ABORT, cancel.Update(TUpdateList::KeepAll(3)).Result);
}
