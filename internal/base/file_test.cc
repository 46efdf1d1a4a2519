/*
 * Exercises the file operations on real files, each test in a temporary directory of its own. The
 * tests pin down what callers build on: which errors can be told apart, what an open file still
 * sees after its name changes, and where writes land after a truncation. Where platforms differ,
 * the cases are chosen by _WIN32 or skipped at run time.
 */
#include "internal/base/file.h"

#include <chrono>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/base/paths.h"
#include "internal/testing/links.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(FileTest, ReadMissingFileIsNotExist) {
  testing_util::TempDir dir;
  auto r = ReadFile(dir.Join("missing.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  // Only the part before the system's description is given, because that text differs between
  // platforms.
  EXPECT_THAT(r, IsErrorWith("open " + dir.Join("missing.json") + ": "));
  // A directory is no file, and no missing one either.
  auto d = ReadFile(dir.path().string());
  ASSERT_FALSE(d);
  EXPECT_FALSE(IsNotExist(d.error()));
}

TEST(FileTest, ReadFileBytesReadsWholeFilesOfEverySize) {
  testing_util::TempDir dir;
  // Empty, small, and past the size from which large blocks are mapped.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65537}, (size_t{2} << 20) + 3}) {
    std::string data(size, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a block of such a size
    // that is skipped, repeated or misplaced changes the content. 65537 and 2 MiB + 3 also leave a
    // short rest after the last full block.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string path = dir.Join("f" + std::to_string(size));
    testing_util::WriteFile(path, data);
    auto bytes = ReadFileBytes(path);
    ASSERT_OK(bytes);
    EXPECT_EQ(bytes->size(), size);
    // Comparing inside EXPECT_TRUE makes a failure print the size and not megabytes of text.
    EXPECT_TRUE(bytes->view() == data) << size;
    FileBytes moved = std::move(*bytes);
    EXPECT_EQ(moved.view().size(), size);
    // The moved-from object is read on purpose: it must report size 0, or its view would reach
    // into a block that moved now owns.
    EXPECT_EQ(bytes->size(), 0u);
    EXPECT_EQ(*ReadFile(path), data);
  }
  auto missing = ReadFileBytes(dir.Join("missing"));
  EXPECT_THAT(missing, IsErrorWith("open " + dir.Join("missing") + ": "));
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// A file over the limit is refused from its size, before a byte is read:
// sparse files of any length cost neither time nor memory.
TEST(FileTest, ReadFileBytesRefusesFilesOverTheLimit) {
  testing_util::TempDir dir;
  // The sizes are one byte over the limit (268435457), 300 MiB, and 2 GiB, which is one more than
  // a signed 32-bit integer holds.
  for (int64_t size : {kMaxReadFileBytes + 1, int64_t{300} << 20, int64_t{2} << 30}) {
    SCOPED_TRACE(size);
    const std::string path = dir.Join("AmberVale.lua");
    {
      auto sparse = File::OpenForAppend(path, /*truncate=*/true, 0600);
      ASSERT_OK(sparse);
      // Truncate extends the empty file to the wanted size, so the test writes no data itself.
      ASSERT_OK(sparse->Truncate(size));
      ASSERT_OK(sparse->Close());
    }
    const auto start = std::chrono::steady_clock::now();
    auto bytes = ReadFileBytes(path);
    // The bound is loose enough for a slow machine, yet catches a reader that goes through the
    // whole file before refusing it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().Is(ErrFileTooLarge()));
    EXPECT_EQ(bytes.error().message(),
              fmt::format("size {} of {}: file larger than the read limit of 256 MiB", size, path));
    EXPECT_TRUE(ReadFile(path).error().Is(ErrFileTooLarge()));
  }
}

// Only regular files are read, whatever else stands at the path, and the
// refusal comes at once: a FIFO without a writer does not hold the reader
// up, a device without end is not read.
TEST(FileTest, OnlyRegularFilesAreOpenedForReading) {
  testing_util::TempDir dir;
  std::vector<std::string> paths;
#ifdef _WIN32
  // A folder does not open as a file at all there.
  paths.push_back("NUL");
#else
  // A directory can be opened read-only on POSIX, so it is the check of the file type that has to
  // refuse it.
  paths.push_back(dir.path().string());
  const std::string fifo = dir.Join("AmberVale.lua");
  // Nothing ever opens this FIFO for writing, so an open that waits would hang the test and not
  // merely fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);
  // /dev/zero has no end, and /dev/null ends at once: without the type check the latter would pass
  // for an empty file.
  paths.push_back("/dev/zero");
  paths.push_back("/dev/null");
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto opened = File::OpenForRead(path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrNotRegularFile()));
    EXPECT_FALSE(IsNotExist(opened.error()));
    EXPECT_EQ(opened.error().message(), "open " + path + ": not a regular file");
    auto bytes = ReadFileBytes(path);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().Is(ErrNotRegularFile()));
  }
}

// A reader does not keep another program (the game keeps the previous file
// as a backup) from renaming the file away, writing a new one or deleting
// the old one, and keeps reading what it opened.
TEST(FileTest, OpenFileForReadingCanBeRenamedWrittenAndRemoved) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  const std::string backup = dir.Join("AmberVale.lua.bak");
  testing_util::WriteFile(path, "old content");
  auto reader = File::OpenForRead(path);
  ASSERT_OK(reader);
  ASSERT_OK(Rename(path, backup));
  testing_util::WriteFile(path, "new");
  // This second reader stays open while the writer appends, which shows that a reader shares
  // writing as well as renaming.
  auto second = File::OpenForRead(path);
  ASSERT_OK(second);
  auto writer = File::OpenForAppend(path, false, 0600);
  ASSERT_OK(writer);
  ASSERT_OK(writer->Write(" and more"));
  ASSERT_OK(writer->Close());
  // Deletes the file that reader still has open; its 11 bytes must stay readable below.
  ASSERT_OK(Remove(backup));

  char buf[64];
  auto got = reader->Read(buf, sizeof buf);
  ASSERT_OK(got);
  EXPECT_EQ(std::string_view(buf, *got), "old content");
  auto more = reader->Read(buf, sizeof buf);
  ASSERT_OK(more);
  EXPECT_EQ(*more, 0u);
  EXPECT_EQ(*ReadFile(path), "new and more");
}

TEST(FileTest, SeekMovesTheReadPosition) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("log");
  testing_util::WriteFile(path, "0123456789");
  auto f = File::OpenForRead(path);
  ASSERT_OK(f);
  char buf[16];
  // 7 gives "789"; 2 goes back after the end was reached and gives "23456789"; 10 is the end
  // itself and gives nothing, without an error.
  for (int64_t at : {7, 2, 10}) {
    ASSERT_OK(f->Seek(at));
    auto got = f->Read(buf, sizeof buf);
    ASSERT_OK(got);
    EXPECT_EQ(std::string_view(buf, *got), std::string_view("0123456789").substr(static_cast<size_t>(at)));
  }
  ASSERT_OK(f->Close());
  // After Close the file has no handle, so Seek must fail and not touch the system.
  EXPECT_FALSE(f->Seek(0));
}

TEST(FileTest, TruncateCutsAnAppendingFileWhichGoesOnAtTheNewEnd) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("log");
  testing_util::WriteFile(path, "kept\n");
  auto f = File::OpenForAppend(path, false, 0600);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("half a rec"));
  // The file holds 5 + 10 = 15 bytes here, and 5 keeps just the first line.
  ASSERT_OK(f->Truncate(5));
  EXPECT_EQ(*ReadFile(path), "kept\n");
  // The write must land at offset 5, for a size of 10. At the old position 15 it would leave a gap
  // of ten zero bytes.
  ASSERT_OK(f->Write("next\n"));
  auto size = f->Size();
  ASSERT_OK(size);
  EXPECT_EQ(*size, 10);
  ASSERT_OK(f->Close());
  EXPECT_EQ(*ReadFile(path), "kept\nnext\n");
  EXPECT_FALSE(f->Truncate(0));
}

TEST(FileTest, StatFollowsLinksAndLstatDoesNot) {
  testing_util::TempDir dir;
  const std::string target = dir.Join("target");
  // Nothing else creates target, so this relies on WriteFile making the missing directory.
  testing_util::WriteFile(std::filesystem::path(target) / "inside", "12345");
  const std::string file = JoinPath(target, "inside");
  const std::string link = dir.Join("link");

  auto plain = Lstat(file);
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->isLink);
  EXPECT_FALSE(plain->isDir);
  EXPECT_EQ(plain->size, 5);
  EXPECT_EQ(Stat(file)->size, 5);
  EXPECT_FALSE(Lstat(target)->isLink);
  EXPECT_TRUE(Lstat(target)->isDir);
  EXPECT_TRUE(IsNotExist(Lstat(dir.Join("missing")).error()));

  // The checks that need no link stand above, so they still run where links cannot be made.
  if (!testing_util::MakeDirectoryLink(target, link)) GTEST_SKIP() << "the platform refuses to make directory links";
  auto itself = Lstat(link);
  ASSERT_OK(itself);
  EXPECT_TRUE(itself->isLink);
  auto followed = Stat(link);
  ASSERT_OK(followed);
  EXPECT_TRUE(followed->isDir);
  EXPECT_FALSE(followed->isLink);
  EXPECT_EQ(Stat(JoinPath(link, "inside"))->size, 5);
  // A link whose target is gone: it is there, what it names is not.
  ASSERT_OK(Remove(file));
  // Remove takes only an empty directory, so the file inside had to go first.
  ASSERT_OK(Remove(target));
  EXPECT_TRUE(Lstat(link)->isLink);
  auto dangling = Stat(link);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsNotExist(dangling.error()));
}

// Walks through replacing a file in one step. The temporary file lies in the target's directory,
// so the rename stays on one file system; it is synced before the rename, so that the new name
// does not reach the disk ahead of its content, and the directory is synced last.
TEST(FileTest, TempFileWriteRenameReplacesTarget) {
  testing_util::TempDir dir;
  std::string target = dir.Join("state.json");
  testing_util::WriteFile(target, "old");
  auto tmp = File::CreateTemp(dir.path().string(), ".x-", ".tmp", 0600);
  ASSERT_OK(tmp);
  std::string tmpPath = tmp->path();
  EXPECT_TRUE(tmpPath.starts_with(dir.Join(".x-")));
  EXPECT_TRUE(tmpPath.ends_with(".tmp"));
  ASSERT_OK(tmp->Write("new content"));
  ASSERT_OK(tmp->Sync());
  ASSERT_OK(tmp->Close());
  ASSERT_OK(Rename(tmpPath, target));
  ASSERT_OK(SyncDir(dir.path().string()));
  EXPECT_EQ(*ReadFile(target), "new content");
  // The listing shows that the temporary name is gone, not just that the target is new.
  EXPECT_EQ(testing_util::ListDir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FileTest, CreateExclusiveRefusesExistingFile) {
  testing_util::TempDir dir;
  std::string path = dir.Join("a");
  // The returned File is a temporary, closed at the end of this statement; the file itself stays,
  // and the second call meets it.
  ASSERT_OK(File::CreateExclusive(path, 0600));
  auto again = File::CreateExclusive(path, 0600);
  ASSERT_FALSE(again);
  const auto* sys = again.error().As<SystemErrorDetail>();
  ASSERT_NE(sys, nullptr);
  // Comparing with std::errc lets each platform's own code match the same condition.
  EXPECT_EQ(sys->code, std::errc::file_exists);
}

TEST(FileTest, MkdirAllCreatesParentsAndAppendKeepsContent) {
  testing_util::TempDir dir;
  std::string nested = JoinPath(dir.path().string(), "a", "b", "c");
  ASSERT_OK(MkdirAll(nested, 0700));
  ASSERT_OK(MkdirAll(nested, 0700));  // existing is fine
  auto info = Stat(nested);
  ASSERT_OK(info);
  EXPECT_TRUE(info->isDir);
  std::string log = JoinPath(nested, "x.log");
  {
    auto f = File::OpenForAppend(log, false, 0600);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("one\n"));
  }
  {
    auto f = File::OpenForAppend(log, false, 0600);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("two\n"));
    // "one\n" and "two\n" are 4 bytes each. The first block's file was closed by its destructor,
    // without Close.
    EXPECT_EQ(*f->Size(), 8);
  }
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
  auto f = File::OpenForAppend(log, true, 0600);
  ASSERT_OK(f);
  // The size is 0 before any write, so it is the open itself that empties the file.
  EXPECT_EQ(*f->Size(), 0);
  // A file in the way of a directory.
  EXPECT_FALSE(MkdirAll(JoinPath(log, "sub"), 0700));
}

}  // namespace
}  // namespace base
