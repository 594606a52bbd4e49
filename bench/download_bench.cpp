// Downloading a large archive over loopback HTTP, against `curl -s -o` fetching
// the same URL from the same in-process server (which answers with sendfile, so
// neither client waits on it).
//
//   download_bench [megabytes] [runs]      (defaults: 100 MB, 5 runs)
//
// The launcher side is the real path: httpGet, then copyWithProgress into a file
// (progress lines go to /dev/null). Neither side fsyncs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/http_client.h"
#include "common/download.h"
#include "support/http_server.h"

namespace {

using Seconds = std::chrono::duration<double>;

// Answers every request with the file, sent with sendfile(2) so that the server
// never holds the client up.
LoopbackHttpServer::Handler serveFile(const std::string& path) {
  return [path](Peer& p) {
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0) return;
    p.send("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
           std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n");
    off_t off = 0;
    while (off < st.st_size &&
           ::sendfile(p.fd, f.get(), &off, static_cast<size_t>(st.st_size - off)) > 0) {
    }
  };
}

void makeFile(const std::string& path, int64_t bytes) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(block.size()))
    std::fwrite(block.data(), 1, std::min<int64_t>(left, static_cast<int64_t>(block.size())), f);
  std::fclose(f);
}

// The launcher's path; stdout is sent to /dev/null around it for the progress lines.
bool launcherDownload(const std::string& url, const std::string& out) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
  bool ok = false;
  auto resp = httpGet(url);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (resp && fd >= 0) {
    CopyResult r = copyWithProgress(
        [fd](const char* b, size_t n) -> Result<> {
          while (n > 0) {
            ssize_t w = ::write(fd, b, n);
            if (w <= 0) return fail("write failed");
            b += w;
            n -= static_cast<size_t>(w);
          }
          return {};
        },
        [&](char* b, size_t n) { return (*resp)->read(b, n); }, (*resp)->contentLength(),
        Clock::now());
    ok = static_cast<bool>(r.status);
  }
  if (fd >= 0) ::close(fd);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  if (!resp) std::fprintf(stderr, "download failed: %s\n", resp.error().message.c_str());
  return ok;
}

bool curlDownload(const std::string& url, const std::string& out) {
  std::string cmd = "curl -s --noproxy '*' -o '" + out + "' '" + url + "'";
  return std::system(cmd.c_str()) == 0;
}

template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) {
    std::fprintf(stderr, "a download failed\n");
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto dir =
      std::filesystem::temp_directory_path() / ("download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string source = (dir / "source.bin").string(), out = (dir / "out.bin").string();
  makeFile(source, megabytes << 20);
  NoProxyEnv noProxy;  // as curl's --noproxy '*'
  LoopbackHttpServer server(serveFile(source));
  std::string url = server.url("/archive.tar.gz");

  std::vector<double> ours, theirs;
  timed([&] {
    return launcherDownload(url, out) && curlDownload(url, out);
  });                               // warm caches
  for (int i = 0; i < runs; ++i) {  // interleaved, so drift hits both sides alike
    ours.push_back(timed([&] { return launcherDownload(url, out); }));
    if (std::filesystem::file_size(out) != std::filesystem::file_size(source)) {
      std::fprintf(stderr, "launcher download has the wrong size\n");
      return 1;
    }
    theirs.push_back(timed([&] { return curlDownload(url, out); }));
  }
  std::filesystem::remove_all(dir);

  double a = median(ours), b = median(theirs);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("download of %lld MiB over loopback, median of %d runs\n",
              static_cast<long long>(megabytes), runs);
  std::printf("launcher (httpGet + copyWithProgress): %.3f s  (%.0f MiB/s)\n", a,
              static_cast<double>(megabytes) / a);
  std::printf("curl -s -o:                            %.3f s  (%.0f MiB/s)\n", b,
              static_cast<double>(megabytes) / b);
  std::printf("peak RSS of the bench process (client and server): %.1f MiB\n",
              static_cast<double>(ru.ru_maxrss) / 1024);
  std::printf("download ratio (launcher/curl): %.2f\n", a / b);
  return 0;
}
