#include "bundle/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bundle/deps.h"
#include "common/fs.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

}  // namespace

TEST(ParseModuleFlag, OnlyTheFirstArgumentNamesAModule) {
  struct Case {
    Args args;
    std::string module;
    Args rest;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"-m", "remote_desktop", "--port", "9000"}, "remote_desktop", {"--port", "9000"}},
      {{"--module", "remote_desktop", "--port", "9000"}, "remote_desktop", {"--port", "9000"}},
      {{"--module=remote_desktop", "--port", "9000"}, "remote_desktop", {"--port", "9000"}},
      {{"-mremote_desktop", "--port", "9000"}, "remote_desktop", {"--port", "9000"}},
      {{"-m", "json.tool", "-m", "x"}, "json.tool", {"-m", "x"}},  // the module's own -m stays
      {{"--module="}, "", {}},
      {{"--module=", "x"}, "", {"x"}},
      {{"-m"}, "", {"-m"}},
      {{"--module"}, "", {"--module"}},
      {{"api", "-m", "web"}, "", {"api", "-m", "web"}},
      {{"--modules", "x"}, "", {"--modules", "x"}},
  };
  for (const auto& c : cases) {
    auto [module, rest] = parseModuleFlag(c.args);
    EXPECT_EQ(module, c.module) << testing::PrintToString(c.args);
    EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.args);
  }
}

TEST(BundleEnv, BundleDirectoryGoesFirstOnTheSearchPath) {
  ScopedEnv noTermux("TERMUX_VERSION", std::nullopt);
  EXPECT_EQ(bundleEnv("/opt/k"),
            (EnvList{"PYTHONHOME=/opt/k/python-home", "PYTHONNOUSERSITE=1", "PYTHONDONTWRITEBYTECODE=1",
                     "PYTHONUTF8=1",
                     "PYTHONPATH=/opt/k/bundle:/opt/k/python-home/lib/python3.14/site-packages"}));

  // Termux's package environment has no PYTHONPATH: the bundle directory is all of it.
  ScopedEnv termux("TERMUX_VERSION", "0.118");
  EXPECT_EQ(bundleEnv("/opt/k"), (EnvList{"PYTHONNOUSERSITE=1", "PYTHONDONTWRITEBYTECODE=1", "PYTHONUTF8=1",
                                          "PYTHONPATH=/opt/k/bundle"}));
}

TEST(ModuleDeps, RemoteDesktopNeedsItsServerStackInOrder) {
  std::vector<std::string> dists;
  for (const auto& dep : bundledModuleDeps("remote_desktop")) dists.push_back(dep.distribution);
  EXPECT_EQ(dists, (std::vector<std::string>{"qrcode", "pynput", "fastapi", "uvicorn", "websockets"}));
  EXPECT_TRUE(bundledModuleDeps("web").empty());
}

// The probe runs a real interpreter; import names and distribution names differ here
// to show which one is probed and which one is reported.
TEST(ModuleDeps, ProbeFindsImportNamesAndReportsDistributions) {
  std::string python = lookPath("python3");
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  const ModuleDependency deps[] = {
      {"json", "dist-json"},
      {"kelvra_no_such_module", "dist-missing"},
      {"email.mime", "dist-email"},
      {"kelvra_no_such_parent.child", "dist-missing-parent"},
  };
  EXPECT_EQ(missingDistributions(python, deps, {}),
            (std::vector<std::string>{"dist-missing", "dist-missing-parent"}));
  // A module found through the environment given to the probe.
  TempDir dir;
  writeExecutable(dir / "kelvra_probe_target.py", "", 0644);
  const ModuleDependency local[] = {{"kelvra_probe_target", "target"}};
  EXPECT_EQ(missingDistributions(python, local, {}), (std::vector<std::string>{"target"}));
  EXPECT_TRUE(missingDistributions(python, local, {"PYTHONPATH=" + dir.path()}).empty());
  // An interpreter that cannot run finds nothing.
  EXPECT_EQ(missingDistributions(dir / "no-python", deps, {}),
            (std::vector<std::string>{"dist-json", "dist-missing", "dist-email", "dist-missing-parent"}));
}

namespace {

// An interpreter stand-in: the probe prints the contents of `missing`, "import pip"
// (asked only on Termux; elsewhere pip is looked for on disk) and ensurepip exit with the statuses in `pip-probe` and `ensurepip`, a pip install
// is logged and exits with `pip-status` (emptying `missing` on success), and any
// other module run prints its arguments and search path and exits with `exit` or,
// when `serve` exists, serves until a SIGTERM stops it cleanly with 0.
constexpr const char* kFakePython = R"(#!/bin/sh
D=$(dirname "$0")
status() { cat "$D/$1" 2>/dev/null || echo 0; }
if [ "$1" = -c ] && [ "$2" = "import pip" ]; then exit $(status pip-probe); fi
if [ "$1" = -c ]; then cat "$D/missing" 2>/dev/null; exit 0; fi
if [ "$2" = ensurepip ]; then echo "ENSUREPIP"; exit $(status ensurepip); fi
if [ "$2" = pip ]; then
  shift 2; echo "PIP $*"; s=$(status pip-status); [ "$s" = 0 ] && : > "$D/missing"; exit $s
fi
if [ -f "$D/serve" ]; then
  trap 'exit 0' TERM; : > "$D/serving"; while :; do sleep 0.02; done
fi
echo "RUN $* PYTHONPATH=$PYTHONPATH"; exit $(status exit)
)";

struct FakeRuntime {
  TempDir tmp;
  std::string install = tmp / "install";
  std::string python = install + "/python-home/bin/python";
  FakeRuntime() {
    stdfs::create_directories(install + "/python-home/bin");
    writeExecutable(python, kFakePython);
  }
  void set(const std::string& name, const std::string& value) { writeExecutable(install + "/python-home/bin/" + name, value, 0644); }
};

struct Output {
  int status;
  std::string out, err;
};

Output runModule(FakeRuntime& rt, const std::string& module, const Args& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = runBundledModule(nullptr, rt.install, rt.python, module, args);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(RunBundledModule, InstallsWhatIsMissingThenRunsTheModule) {
  ScopedEnv noTermux("TERMUX_VERSION", std::nullopt);
  ScopedEnv noRelay("KELVRA_TURN_AUTOSTART", "0");  // its own tests are the relay's
  struct Case {
    const char* name;
    std::string missing, pipProbe, ensurepip, pipStatus;
    std::string wantOut, wantErr;
  };
  const std::string run = "RUN -m remote_desktop --port 9000 PYTHONPATH=";
  const Case cases[] = {
      {"nothing missing", "", "0", "0", "0", "", ""},
      {"one missing", "pynput\n", "0", "0", "0",
       "Installing extra dependencies for remote_desktop: pynput\nPIP install --no-input pynput\n", ""},
      {"pip fails", "qrcode\nwebsockets\n", "0", "0", "3",
       "Installing extra dependencies for remote_desktop: qrcode, websockets\n"
       "PIP install --no-input qrcode websockets\n",
       "kelvra-run: warning: could not install qrcode, websockets (exit 3)\n"},
      {"no pip and ensurepip fails", "uvicorn\n", "1", "2", "0",
       "Installing extra dependencies for remote_desktop: uvicorn\n  bootstrapping pip (ensurepip)...\nENSUREPIP\n",
       "kelvra-run: warning: ensurepip failed (exit 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    rt.set("missing", c.missing);
    rt.set("pip-probe", c.pipProbe);
    if (c.pipProbe == "0") {  // pip is found on disk, where the runtime keeps it
      std::string pip = rt.install + "/python-home/lib/python3.14/site-packages/pip";
      stdfs::create_directories(pip);
      writeExecutable(pip + "/__init__.py", "", 0644);
    }
    rt.set("ensurepip", c.ensurepip);
    rt.set("pip-status", c.pipStatus);
    rt.set("exit", "7");
    Output got = runModule(rt, "remote_desktop", {"--port", "9000"});
    EXPECT_EQ(got.status, 7);
    std::string searchPath = rt.install + "/bundle:" + rt.install + "/python-home/lib/python3.14/site-packages";
    EXPECT_EQ(got.out, c.wantOut + run + searchPath + "\n");
    EXPECT_EQ(got.err, c.wantErr);
  }
}

TEST(RunBundledModule, AModuleWithoutDependenciesIsNotProbed) {
  FakeRuntime rt;
  rt.set("missing", "qrcode\n");  // would be installed if anything were probed
  Output got = runModule(rt, "web", {});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.find("Installing"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.rfind("RUN -m web PYTHONPATH=" + rt.install + "/bundle:", 0), 0u) << got.out;
}

TEST(RunBundledModule, AnUnpackingErrorStopsBeforeTheModule) {
  FakeRuntime rt;
  writeExecutable(rt.install + "/bundle", "a file where the bundle directory belongs", 0644);
  Output got = runModule(rt, "remote_desktop", {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.rfind("kelvra-run: ", 0), 0u) << got.err;
  EXPECT_NE(got.err.find(rt.install + "/bundle"), std::string::npos) << got.err;
}

// A server that stops cleanly on the interrupt still ends a cancelled run.
TEST(RunBundledModule, ACancelledRunIsReportedAs130EvenWhenTheModuleStopsCleanly) {
  FakeRuntime rt;
  rt.set("serve", "");
  SignalContext ctx;
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !pathExists(rt.install + "/python-home/bin/serving"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();  // passes SIGTERM on, as a service manager's stop would
  });
  testing::internal::CaptureStdout();
  int status = runBundledModule(&ctx, rt.install, rt.python, "web", {});
  testing::internal::GetCapturedStdout();
  stopper.join();
  EXPECT_EQ(status, 130);
  EXPECT_TRUE(pathExists(rt.install + "/python-home/bin/serving"));
}
