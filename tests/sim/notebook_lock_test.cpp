// Holding a notebook directory against other runs and commands: who may share it, who must
// wait, and that every way out lets it go.
#include "sim/notebook_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/image_files.h"

namespace {

using sim::NotebookLock;
using Mode = NotebookLock::Mode;
using Result = NotebookLock::Result;
using test_support::TempDirectory;

// The cases share one directory but get fresh locks, so a hold left over from one case would make
// the next case's first Take fail. Only the pair of shared holds coexists; in the other three the
// second lock is turned away, then let in on retry.
TEST(NotebookLock, ReadersShareAndAnyoneElseWaits) {
  struct Case {
    Mode first;
    Mode second;
    Result expected;
  };
  const Case cases[] = {
      {Mode::kShared, Mode::kShared, Result::kHeld},
      {Mode::kShared, Mode::kExclusive, Result::kBusy},
      {Mode::kExclusive, Mode::kShared, Result::kBusy},
      {Mode::kExclusive, Mode::kExclusive, Result::kBusy},
  };
  TempDirectory temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + " then " +
                 std::to_string(static_cast<int>(c.second)));
    NotebookLock first, second;
    ASSERT_EQ(first.Take(temp.Path(), c.first, 0, nullptr), Result::kHeld);
    std::string error;
    EXPECT_EQ(second.Take(temp.Path(), c.second, 0, &error), c.expected);
    // A refused Take must leave the object holding nothing, so Held() has to agree with the result
    // both ways.
    EXPECT_EQ(second.Held(), c.expected == Result::kHeld);
    if (c.expected == Result::kBusy) {
      EXPECT_NE(error.find(temp.Path() + ": the notebook is busy"), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      first.Release();
      EXPECT_EQ(second.Take(temp.Path(), c.second, 0, nullptr), Result::kHeld)
          << "free once the first lets go";
    }
  }
}

TEST(NotebookLock, EveryWayOutLetsItGo) {
  TempDirectory temp;
  NotebookLock probe;
  {
    NotebookLock held;
    ASSERT_EQ(held.Take(temp.Path(), Mode::kExclusive, 0, nullptr), Result::kHeld);
    // The source is read after the move on purpose: it must answer that it holds nothing, while
    // probe being refused shows the hold was not dropped on the way.
    NotebookLock moved = std::move(held);
    EXPECT_FALSE(held.Held());
    EXPECT_EQ(probe.Take(temp.Path(), Mode::kShared, 0, nullptr), Result::kBusy)
        << "the hold moves with the object";
    NotebookLock assigned;
    assigned = std::move(moved);
    EXPECT_EQ(probe.Take(temp.Path(), Mode::kShared, 0, nullptr), Result::kBusy);
  }
  EXPECT_EQ(probe.Take(temp.Path(), Mode::kExclusive, 0, nullptr), Result::kHeld)
      << "let go by the destructor";
  // probe still holds the directory exclusively here. Holds conflict even within one process, as
  // the first test shows, so keeping the old one would make this Take refuse itself.
  EXPECT_EQ(probe.Take(temp.Path(), Mode::kShared, 0, nullptr), Result::kHeld)
      << "taking again gives the earlier hold up first";
}

TEST(NotebookLock, NoDirectoryNothingToHold) {
  TempDirectory temp;
  std::string file = temp.WriteFile("plain-file", {0x5A});
  // A missing name, a plain file and a path leading through a plain file fail differently in the
  // file system, yet must give the same result.
  for (const std::string& path : {temp.Path() + "/none", file, file + "/below"}) {
    SCOPED_TRACE(path);
    NotebookLock lock;
    EXPECT_EQ(lock.Take(path, Mode::kExclusive, 0, nullptr), Result::kNoDirectory);
    EXPECT_FALSE(lock.Held());
  }
}

}  // namespace
