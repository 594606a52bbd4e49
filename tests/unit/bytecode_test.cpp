#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "common/process.h"
#include "python/bytecode.h"
#include "support/test_support.h"

namespace {

using Paths = std::vector<std::string>;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The workers between them take every module once, from the back: pip starts at the
// front, so the first modules it imports are the last any worker gets to.
TEST(BytecodeWorkers, SharesCoverTheListFromTheBack) {
  struct Case {
    std::string modules;
    unsigned workers;
    std::vector<Paths> shares;
  };
  const Case cases[] = {
      {"a.py\nb.py\nc.py\nd.py\ne.py\n", 2, {{"e.py", "c.py", "a.py"}, {"d.py", "b.py"}}},
      {"a.py\n\n  b.py \nc.py", 1, {{"c.py", "b.py", "a.py"}}},
      {"a.py\n", 3, {{"a.py"}, {}, {}}},
  };
  for (const auto& c : cases)
    for (unsigned k = 0; k < c.workers; ++k) EXPECT_EQ(workerShare(c.modules, k, c.workers), c.shares[k]) << k;
}

// A real interpreter compiles a small library: what it writes is what an import then
// takes as it is (an import would replace a .pyc it rejects, a new inode), a .pyc that
// is there is left alone, and a broken or missing module does not stop the others.
TEST(BytecodeWorkers, WriteTheBytecodeImportUses) {
  std::string onPath = lookPath("python3");
  if (onPath.empty()) GTEST_SKIP() << "no python3 on PATH";
  auto python = capturePython(onPath, {"-c", "import sys; print(sys.executable)"}, {});
  ASSERT_TRUE(python);
  auto tag = capturePython(*python, {"-c", "import sys; print(sys.implementation.cache_tag)"}, {});
  ASSERT_TRUE(tag);
  ScopedEnv writes("PYTHONDONTWRITEBYTECODE", std::nullopt);
  TempDir lib;
  std::filesystem::create_directories(lib / "pkg/__pycache__");
  std::filesystem::create_directories(lib / "__pycache__");
  writeExecutable(lib / "good.py", "X = 1\n", 0644);
  writeExecutable(lib / "pkg/__init__.py", "", 0644);
  writeExecutable(lib / "pkg/mod.py", "Y = 2\n", 0644);
  writeExecutable(lib / "broken.py", "def (:\n", 0644);
  writeExecutable(lib / "shipped.py", "Z = 3\n", 0644);
  std::string shipped = lib / ("__pycache__/shipped." + *tag + ".pyc");
  writeExecutable(shipped, "bytecode from the archive", 0644);
  std::string modules = "good.py\npkg/mod.py\nbroken.py\nmissing.py\nshipped.py\nsub/missing.py\n";

  auto workers = BytecodeWorkers::start(*python, lib.path(), 2, modules);
  ASSERT_EQ(workers.count(), 2u);
  workers.finish();

  std::string good = lib / ("__pycache__/good." + *tag + ".pyc");
  std::string mod = lib / ("pkg/__pycache__/mod." + *tag + ".pyc");
  ino_t goodInode = inodeOf(good), modInode = inodeOf(mod);
  ASSERT_NE(goodInode, 0u) << "good.py was not compiled";
  ASSERT_NE(modInode, 0u) << "pkg/mod.py was not compiled";
  EXPECT_FALSE(pathExists(lib / ("__pycache__/broken." + *tag + ".pyc")));
  EXPECT_EQ(readFileOrEmpty(shipped), "bytecode from the archive");

  auto imported = capturePython(*python, {"-c", "import good, pkg.mod; print(good.X + pkg.mod.Y)"},
                                {"PYTHONPATH=" + lib.path()});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, "3");
  EXPECT_EQ(inodeOf(good), goodInode) << "the import rejected the worker's .pyc";
  EXPECT_EQ(inodeOf(mod), modInode) << "the import rejected the worker's .pyc";
}

// A user who asked Python to write no bytecode, or to write it elsewhere, gets none
// from the workers either.
TEST(BytecodeWorkers, NoneWhenBytecodeIsNotWantedHere) {
  for (const char* name : {"PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX"}) {
    ScopedEnv set(name, "1");
    auto workers = BytecodeWorkers::start("/bin/true", "/nonexistent", 2, "a.py\nb.py\n");
    EXPECT_EQ(workers.count(), 0u) << name;
  }
}
