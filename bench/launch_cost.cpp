// Launch cost: what kelvra-run adds to starting a child, with a no-op program in
// place of the interpreter, against a static C program that only spawns and waits
// for the same no-op.
//
//   build/bench/launch_cost <kelvra-run> [pairs]
//
// Each round runs the static spawner twice, the launcher once and the spawner linked
// against the shared C library once, in a rotating order, so that drift in machine
// load hits all alike. The two static runs of a round give the noise floor: the same
// program timed against itself. The shared-libc spawner shows the part of the cost
// that any program linked as the launcher must be pays.
//
// Every program runs from a copy in the benchmark's own directory: a file the linker
// has just written sits in the page cache in small pieces, which makes each page
// fault of a launch map fewer pages at a time, so a fresh build would launch slower
// than the same bytes installed or downloaded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace stdfs = std::filesystem;
using bench::Sample;

struct Series {
  const char* label;
  std::vector<std::string> argv;
  std::vector<Sample> samples;

  std::vector<double> wall() const { return pick(&Sample::wallMs); }
  std::vector<double> cpu() const {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(s.userMs + s.systemMs);
    return out;
  }
  std::vector<double> pick(double Sample::*field) const {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(s.*field);
    return out;
  }
};

std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] - b[i]);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void printSeries(const Series& s) {
  std::printf("%-34s wall median %6.3f ms  cpu (user+sys) mean %6.3f ms  user %6.3f  sys %6.3f\n",
              s.label, bench::median(s.wall()), bench::mean(s.cpu()), bench::mean(s.pick(&Sample::userMs)),
              bench::mean(s.pick(&Sample::systemMs)));
}

void printDifference(const char* label, const std::vector<double>& d) {
  std::printf("%-34s median %+6.3f ms  mean %+6.3f ms  p10 %+6.3f  p90 %+6.3f\n", label, bench::median(d),
              bench::mean(d), percentile(d, 0.1), percentile(d, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <kelvra-run> [pairs]\n", argv[0]);
    return 2;
  }
  stdfs::path benchDir = stdfs::absolute(argv[0]).parent_path();
  std::string launcher = stdfs::absolute(argv[1]).string();
  int pairs = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;

  char pattern[] = "/tmp/kelvra-launch-cost-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  stdfs::path work = pattern;
  stdfs::path python = work / "config" / "python-embed" / "python-home" / "bin" / "python";
  stdfs::create_directories(python.parent_path());
  stdfs::copy_file(benchDir / "noop_child", python);
  std::string script = (work / "x.py").string();
  std::ofstream(script) << "";
  auto copied = [&](const stdfs::path& program) {
    stdfs::create_directories(work / "bin");
    stdfs::path copy = work / "bin" / program.filename();
    stdfs::copy_file(program, copy);
    return copy.string();
  };
  launcher = copied(launcher);

  auto env = bench::environmentWith({"KELVRA_CONFIG_DIR=" + (work / "config").string()});
  std::string baseline = copied(benchDir / "spawn_baseline");
  std::string dynamicBaseline = copied(benchDir / "spawn_baseline_dynamic");
  std::vector<Series> series = {
      {"bare spawn+wait (static C)", {baseline, python.string(), script}, {}},
      {"bare spawn+wait, again", {baseline, python.string(), script}, {}},
      {"kelvra-run x.py", {launcher, script}, {}},
      {"bare spawn+wait (C, shared libc)", {dynamicBaseline, python.string(), script}, {}},
  };

  int status = 0;
  for (int i = 0; i < pairs + 10 && status == 0; ++i) {
    for (size_t k = 0; k < series.size(); ++k) {
      Series& s = series[(k + static_cast<size_t>(i)) % series.size()];
      Sample sample = bench::runOnce(s.argv, env);
      if (sample.wallMs < 0) {
        std::fprintf(stderr, "%s failed\n", s.label);
        status = 1;
        break;
      }
      if (i >= 10) s.samples.push_back(sample);  // the first rounds warm the caches
    }
  }
  stdfs::remove_all(work);
  if (status != 0) return status;

  std::printf("rounds: %d, interleaved in rotating order\n", pairs);
  for (const auto& s : series) printSeries(s);
  auto added = differences(series[2].wall(), series[0].wall());
  printDifference("added per launch (wall)", added);
  printDifference("noise floor (bare against bare)", differences(series[1].wall(), series[0].wall()));
  printDifference("added per launch (cpu)", differences(series[2].cpu(), series[0].cpu()));
  printDifference("shared libc alone (wall)", differences(series[3].wall(), series[0].wall()));
  printDifference("launcher beyond shared libc (wall)", differences(series[2].wall(), series[3].wall()));
  std::printf("launch ratio (launcher/bare, medians): %.2f; target: at most 0.3 ms added\n",
              bench::median(series[2].wall()) / bench::median(series[0].wall()));
  return 0;
}
