// A game that saves AmberVale.lua in place, holding it open a moment before
// it writes, beside the watcher's name-gap write-backs (the runner's
// RewriteSavedVariables, with its hold against writers and its check before
// the rename): how many of the game's saves are lost. The game thread opens
// the file for writing (truncating it), waits 20 ms, writes its save with a
// new sequence number and closes it; before its next save it reads the file,
// and a save whose number is no longer there (the watcher's rename orphaned
// it, or put an older copy back) is lost. The watcher thread rewrites the
// file's gap list every 50 ms, each time with one more gap, so that every
// write-back it makes changes the file.
//
// AMBERVALE_HELDSAVE_WRITEBACKS sets how many write-backs each campaign
// makes (a few dozen unless set); the figures are printed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testing/account_file.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/svrewrite.h"

namespace watcherclient {
namespace {

using namespace std::chrono_literals;

struct Figures {
  int writeBacks = 0;
  int refusedWriteBacks = 0;  // the file changed, was held, did not parse, or was too young
  int gameSaves = 0;
  int refusedOpens = 0;  // the game's open for writing refused (tried again after 1 ms)
  int lost = 0;
};

std::string GameSave(int seq) {
  return testing_util::AccountLua({.extra = fmt::format("\t[\"save_seq\"] = {},\n", seq)});
}

// Whether the file shows the game's save seq.
bool Shows(const std::string& path, int seq) {
  for (;;) {
    auto text = base::ReadFile(path);
    if (text) return text->find(fmt::format("[\"save_seq\"] = {},", seq)) != std::string::npos;
    std::this_thread::sleep_for(1ms);  // held by the watcher's rename on Windows
  }
}

// One campaign: the game pauses pauseMin to pauseMax between its saves, the
// watcher rewrites with the quiet period `quiet` until it has made
// `writeBacks` write-backs.
Figures Campaign(int writeBacks, base::Duration quiet, std::chrono::milliseconds pauseMin,
                 std::chrono::milliseconds pauseMax) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  testing_util::WriteFile(path, GameSave(0));
  Figures f;
  std::atomic<bool> done{false};

  std::thread game([&] {
    std::mt19937 random(31);
    std::uniform_int_distribution<int64_t> pause(pauseMin.count(), pauseMax.count());
    for (int seq = 1; !done; ++seq) {
      if (!Shows(path, seq - 1)) ++f.lost;
      std::FILE* file = nullptr;
      while ((file = std::fopen(path.c_str(), "wb")) == nullptr) {
        ++f.refusedOpens;
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(20ms);
      const std::string save = GameSave(seq);
      EXPECT_EQ(std::fwrite(save.data(), 1, save.size(), file), save.size());
      EXPECT_EQ(std::fclose(file), 0);
      ++f.gameSaves;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    // The last save, read after the watcher stopped.
    if (!Shows(path, f.gameSaves)) ++f.lost;
  });

  const SVRewriteOptions options{.quiet = quiet};
  for (uint32_t gap = 1; f.writeBacks < writeBacks; ++gap) {
    if (RewriteSavedVariables(path, NameGapsChange({gap}), options)) {
      ++f.writeBacks;
    } else {
      ++f.refusedWriteBacks;
    }
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  game.join();
  return f;
}

int WriteBacks() {
  const char* set = std::getenv("AMBERVALE_HELDSAVE_WRITEBACKS");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 15;
}

void Report(std::string_view name, const Figures& f) {
  std::printf("held saves, %.*s: %d write-backs (%d refused), %d game saves (%d opens refused), %d lost\n",
              static_cast<int>(name.size()), name.data(), f.writeBacks, f.refusedWriteBacks, f.gameSaves,
              f.refusedOpens, f.lost);
  std::fflush(stdout);
}

// The game saves again 0 to 30 ms after each save, so the file is never
// quiet: the hold alone keeps the saves. On Windows, where share modes keep
// a writer off the held file, none is lost; POSIX has no share modes and
// leaves a window between the check and the rename, which the figure shows.
TEST(HeldSaveTest, GameSavingWithoutPauseBesideWriteBacks) {
  const Figures f = Campaign(WriteBacks(), base::Duration::zero(), 0ms, 30ms);
  Report("no quiet period, the game pausing 0-30 ms", f);
  EXPECT_EQ(f.writeBacks, WriteBacks());
  EXPECT_GT(f.gameSaves, f.writeBacks / 2);
#ifdef _WIN32
  EXPECT_EQ(f.lost, 0);
#endif
}

// The game pauses longer than the quiet period between its saves (the
// period and the pauses a tenth of the runner's and the campaign's, 2 s and
// 3 s): a save that has been opened makes the file too young to rewrite, on
// every platform, and none is lost.
TEST(HeldSaveTest, GamePausingLongerThanTheQuietPeriod) {
  const Figures f = Campaign(WriteBacks(), kSVQuietPeriod / 10, 250ms, 350ms);
  Report("quiet period 200 ms, the game pausing 250-350 ms", f);
  EXPECT_EQ(f.writeBacks, WriteBacks());
  EXPECT_EQ(f.lost, 0);
}

}  // namespace
}  // namespace watcherclient
