/*
 * Tests the file helpers from common/files.h, each against a fresh temporary folder. They cover
 * exclusive creation, atomic replacement with its temporary-naming options, size-capped reads that
 * refuse non-regular files and links, folder sync, and DirectoryLock within one process and across
 * forked processes. SetUp makes the folder with mkdtemp and TearDown removes it, so every test
 * starts from an empty listing. The fixture helpers listing, slurp, put and mode_of let a test
 * check exactly which names remain, the bytes written and the permission bits.
 */
#include "common/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/fifo_test_support.h"

namespace talvex {
namespace {

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "talvex-files-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and returns null on failure; the ASSERT stops
    // the test so no later step runs with an unset dir_.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when a test has already removed or
    // changed the folder.
    fs::remove_all(dir_, ec);
  }

  // Collects bare file names rather than paths, so tests compare against small literal sets and
  // any leftover temporary shows up as an extra name.
  std::set<std::string> listing(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> listing() const { return listing(dir_); }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte in binary mode; a missing file yields an empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the content is on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary) << content;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masks off the file-type bits so the result compares directly with values like 0600.
    return st.st_mode & 0777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, CreateExclusiveWritesAnOwnerOnlyFile) {
  const fs::path token = dir_ / "admin-token.txt";
  create_exclusive(token, "secret\n");
  EXPECT_EQ(slurp(token), "secret\n");
  EXPECT_EQ(mode_of(token), 0600u);
}

TEST_F(FilesTest, CreateExclusiveRefusesAnExistingFileOrLink) {
  const fs::path token = dir_ / "admin-token.txt";
  put(token, "first");
  try {
    create_exclusive(token, "second");
    ADD_FAILURE() << "overwrote an existing file";
  } catch (const std::system_error& e) {
    // Compares against the errc condition, so any error code equivalent to file_exists passes.
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(slurp(token), "first");

  // A dangling link must not be followed to create its target.
  const fs::path link = dir_ / "request-hmac.key";
  // The link names a file that does not exist, so following it would create "elsewhere"; the check
  // below shows nothing was created.
  fs::create_symlink(dir_ / "elsewhere", link);
  EXPECT_THROW(create_exclusive(link, "key"), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  const fs::path target = dir_ / "settings.json";
  put(target, "old");
  ::chmod(target.c_str(), 0644);
  atomic_write(target, "new content");
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target remains, so the temporary was renamed into place and none was left behind.
  EXPECT_EQ(listing(), std::set<std::string>{"settings.json"});

  AtomicWriteOptions fixed;
  fixed.naming = TempNaming::kFixed;
  atomic_write(target, "fixed", fixed);
  EXPECT_EQ(slurp(target), "fixed");
  EXPECT_EQ(listing(), std::set<std::string>{"settings.json"});

  AtomicWriteOptions custom;
  custom.temp_prefix = "signin-pending-";
  custom.temp_suffix = ".json";
  custom.sync = false;
  // Empty content, a custom prefix and suffix, and sync turned off still create the target, and no
  // temporary with that prefix remains.
  atomic_write(dir_ / "fresh.json", "", custom);
  EXPECT_EQ(slurp(dir_ / "fresh.json"), "");
  EXPECT_EQ(listing(), (std::set<std::string>{"fresh.json", "settings.json"}));
}

TEST_F(FilesTest, AtomicWriteRemovesTheTemporaryWhenItFails) {
  // The rename fails because the target is a non-empty folder.
  const fs::path target = dir_ / "busy";
  fs::create_directory(target);
  put(target / "inside", "x");
  // Both naming schemes must remove their temporary after the rename fails.
  for (TempNaming naming : {TempNaming::kUnique, TempNaming::kFixed}) {
    AtomicWriteOptions options;
    options.naming = naming;
    EXPECT_THROW(atomic_write(target, "data", options), std::system_error);
    EXPECT_EQ(listing(), std::set<std::string>{"busy"});
  }
  // The folder is missing: nothing is created anywhere.
  EXPECT_THROW(atomic_write(dir_ / "missing" / "file.json", "data"), std::system_error);
  EXPECT_EQ(listing(), std::set<std::string>{"busy"});
}

TEST_F(FilesTest, AtomicWriteNeverWritesThroughAStaleFixedTemporaryLink) {
  const fs::path victim = dir_ / "victim";
  put(victim, "keep");
  // A leftover link sits at the fixed temporary name and points at another file; the write must
  // replace the link, not write through it, so victim keeps its bytes and the link is gone
  // afterwards.
  fs::create_symlink(victim, dir_ / "state.json.tmp");
  AtomicWriteOptions fixed;
  fixed.naming = TempNaming::kFixed;
  atomic_write(dir_ / "state.json", "data", fixed);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dir_ / "state.json"), "data");
  EXPECT_EQ(listing(), (std::set<std::string>{"state.json", "victim"}));
}

TEST_F(FilesTest, AtomicWriteRefusesLinkedTargetsOnlyWhenAsked) {
  const fs::path real = dir_ / "real.json";
  put(real, "original");
  const fs::path link = dir_ / "link.json";
  fs::create_symlink(real, link);

  AtomicWriteOptions refuse;
  refuse.refuse_linked_target = true;
  // With refuse_linked_target, a link as the final component is refused and stays a link.
  EXPECT_THROW(atomic_write(link, "data", refuse), std::system_error);
  EXPECT_EQ(slurp(real), "original");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(listing(), (std::set<std::string>{"link.json", "real.json"}));

  const fs::path linked_folder = dir_ / "linked";
  fs::create_directory(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "folder", linked_folder);
  // A linked folder in the parent path is refused as well, and the real folder stays empty.
  EXPECT_THROW(atomic_write(linked_folder / "x.json", "data", refuse), std::system_error);
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));

  // Without the option the link itself is replaced; what it pointed at is untouched.
  atomic_write(link, "data");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "data");
  EXPECT_EQ(slurp(real), "original");
}

TEST_F(FilesTest, CappedReadsStopAtTheBoundary) {
  const fs::path file = dir_ / "reply";
  // A missing file gives nullopt rather than throwing.
  EXPECT_EQ(read_file_capped(file, 10), std::nullopt);

  put(file, std::string(10, 'a'));
  EXPECT_EQ(read_file_capped(file, 10), std::string(10, 'a'));
  // The cap is inclusive: 10 bytes fit a cap of 10, while a cap of 9 throws length_error.
  EXPECT_THROW(read_file_capped(file, 9), std::length_error);

  const std::string big(200000, 'b');  // larger than one read buffer
  put(file, big);
  EXPECT_EQ(read_file_capped(file, big.size()), big);
  EXPECT_THROW(read_file_capped(file, big.size() - 1), std::length_error);

  put(file, "");
  // A zero cap on an empty file returns an empty string, not nullopt.
  EXPECT_EQ(read_file_capped(file, 0), "");
  EXPECT_THROW(read_file_capped(dir_, 10), std::system_error);
}

// Each capped read, as a call that names a file and says whether it refused it.
struct CappedReader {
  const char* name;
  std::function<void(const fs::path&)> read;
};

// One entry per capped-read variant, each with a 1024-byte cap, so the refusal tests run the same
// way over all three.
std::vector<CappedReader> capped_readers() {
  return {
      {"read_file_capped", [](const fs::path& p) { (void)read_file_capped(p, 1024); }},
      {"read_file_head", [](const fs::path& p) { (void)read_file_head(p, 1024); }},
      {"read_file_capped_nofollow", [](const fs::path& p) { (void)read_file_capped_nofollow(p, 1024); }},
  };
}

TEST_F(FilesTest, CappedReadsRefuseWhatIsNotARegularFileAtOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero_link = dir_ / "zero-link";
  fs::create_symlink("/dev/zero", zero_link);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  struct Case {
    const char* name;
    fs::path path;
    bool through_link;  // the nofollow read refuses the link itself, not what it names
  };
  const std::vector<Case> cases = {
      {"FIFO without a writer", fifo, false},
      {"character device", "/dev/null", false},
      {"link to /dev/zero", zero_link, true},
      {"folder", folder, false},
  };
  for (const CappedReader& reader : capped_readers()) {
    for (const Case& c : cases) {
      const std::string label = std::string(reader.name) + ": " + c.name;
      std::string outcome = "read";
      // Given the FIFO path; a false result is reported as having waited for a writer.
      const bool unaided = returns_unaided(
          [&] {
            try {
              reader.read(c.path);
            } catch (const NotRegularFileError&) {
              outcome = "not regular";
            } catch (const std::system_error& error) {
              // A too_many_symbolic_link_levels code marks a refused link; any other error is
              // recorded by its message, so a mismatch shows what happened.
              outcome = error.code() == std::errc::too_many_symbolic_link_levels ? "link" : error.what();
            } catch (const std::exception& error) {
              outcome = error.what();
            }
          },
          {fifo});
      EXPECT_TRUE(unaided) << label << " waited for a writer";
      // Only the nofollow read refuses the /dev/zero link as a link; the other two follow it and
      // must refuse the device as not regular.
      const bool link_refused = c.through_link && std::string(reader.name) == "read_file_capped_nofollow";
      EXPECT_EQ(outcome, link_refused ? "link" : "not regular") << label;
    }
  }
}

TEST_F(FilesTest, CappedReadsStillReadRegularFiles) {
  const fs::path file = dir_ / "file";
  put(file, "0123456789");
  for (const CappedReader& reader : capped_readers()) EXPECT_NO_THROW(reader.read(file)) << reader.name;
  // read_file_head returns at most the first n bytes and does not throw on a longer file, so a
  // limit of 4 on 10 bytes gives "0123".
  EXPECT_EQ(read_file_head(file, 4), "0123");
  EXPECT_EQ(read_file_head(file, 100), "0123456789");
  EXPECT_EQ(read_file_head(dir_ / "missing", 4), std::nullopt);
  const auto whole = read_file_capped_nofollow(file, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, "0123456789");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // modified_at is stat's mtime as seconds plus nanoseconds over 1e9; for example, 5 s and
  // 500000000 ns give 5.5.
  EXPECT_EQ(whole->modified_at, static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
  EXPECT_THROW(read_file_capped_nofollow(file, 9), std::length_error);
}

TEST_F(FilesTest, NofollowReadRefusesALinkAnywhereOnThePath) {
  const fs::path real = dir_ / "real" / "jobs";
  fs::create_directories(real);
  put(real / "result.json", "{}");
  fs::create_symlink(dir_ / "real", dir_ / "linked-parent");
  fs::create_symlink(real, dir_ / "linked-folder");
  fs::create_symlink(real / "result.json", real / "linked-file.json");
  const std::vector<fs::path> linked = {dir_ / "linked-parent" / "jobs" / "result.json",
                                        dir_ / "linked-folder" / "result.json", real / "linked-file.json"};
  for (const fs::path& path : linked) {
    EXPECT_EQ(read_file_capped(path, 100), "{}") << path;  // the ordinary read follows links
    EXPECT_THROW(read_file_capped_nofollow(path, 100), std::system_error) << path;
  }
  EXPECT_EQ(read_file_capped_nofollow(real / "result.json", 100)->bytes, "{}");
  // A missing file, or a missing parent folder on the next line, gives nullopt rather than an
  // error.
  EXPECT_EQ(read_file_capped_nofollow(real / "missing.json", 100), std::nullopt);
  EXPECT_EQ(read_file_capped_nofollow(dir_ / "missing" / "result.json", 100), std::nullopt);
}

TEST_F(FilesTest, SyncDirectoryReportsAMissingFolder) {
  EXPECT_NO_THROW(sync_directory(dir_));
  EXPECT_THROW(sync_directory(dir_ / "missing"), std::system_error);
}

// Runs acquire in a separate process: 1 when it got the lock, 0 when refused, 2 on error.
int acquire_in_child(const fs::path& lock_file) {
  // fork gives a separate process, so the lock is tried from outside the process that holds it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 2;
    try {
      // A throw leaves code at 2; _exit then ends the child without running atexit handlers or
      // flushing stdio buffers copied from the parent.
      code = DirectoryLock::acquire(lock_file) ? 1 : 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  // Returns -1 for a fork failure, a wait failure or a child that did not exit normally, so it
  // never matches 0, 1 or 2.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FilesTest, DirectoryLockIsExclusiveInsideAndAcrossProcesses) {
  const fs::path lock_file = dir_ / ".instance.lock";
  auto first = DirectoryLock::acquire(lock_file);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_EQ(slurp(lock_file), "0");

  EXPECT_FALSE(DirectoryLock::acquire(lock_file));  // same process, second open
  // A separate process is refused while this one holds the lock.
  EXPECT_EQ(acquire_in_child(lock_file), 0);

  // Moving the lock keeps it held.
  DirectoryLock moved = std::move(*first);
  // After the move the source reports not held, the lock stays with moved, and a new acquire still
  // fails.
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(DirectoryLock::acquire(lock_file));

  moved.release();
  EXPECT_FALSE(moved.held());
  moved.release();  // harmless twice
  // Once released, a child can take the lock, and after that child exits this process can take it
  // again.
  EXPECT_EQ(acquire_in_child(lock_file), 1);
  auto again = DirectoryLock::acquire(lock_file);
  ASSERT_TRUE(again);
  EXPECT_EQ(slurp(lock_file), "0");  // never rewritten or truncated
}

TEST_F(FilesTest, DirectoryLockKeepsAnExistingFile) {
  const fs::path lock_file = dir_ / ".instance.lock";
  // A pre-existing file keeps its content through acquire and release.
  put(lock_file, "7");
  {
    auto lock = DirectoryLock::acquire(lock_file);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(slurp(lock_file), "7");
  // Released by the destructor.
  EXPECT_TRUE(DirectoryLock::acquire(lock_file));
  // A missing parent folder throws instead of returning an empty result.
  EXPECT_THROW(DirectoryLock::acquire(dir_ / "missing" / ".instance.lock"), std::system_error);
}

}  // namespace
}  // namespace talvex
