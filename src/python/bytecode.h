#pragma once
// Compiling the modules of pip's first install run beside it. The runtime archive
// holds no bytecode, so pip would compile each module it imports (hundreds of its own
// and of the standard library) one by one as it goes, which takes longer than the
// install itself. Worker interpreters on the other processors compile them from the
// back of pip's import order while pip imports from the front, each writing the same
// timestamp-checked .pyc that the import would; pip finds most of them done.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How many workers pay: one per processor this process may run on, less the one pip
// runs on, at most 4 (more showed no gain). None on one processor.
unsigned bytecodeWorkerCount();

// The modules worker `worker` of `workers` compiles: from the back of `modules` (one
// path a line), every `workers`-th.
std::vector<std::string> workerShare(std::string_view modules, unsigned worker, unsigned workers);

class BytecodeWorkers {
public:
  BytecodeWorkers() = default;
  BytecodeWorkers(BytecodeWorkers&& other) noexcept : pids_(std::move(other.pids_)) { other.pids_.clear(); }
  BytecodeWorkers& operator=(BytecodeWorkers&&) = delete;
  ~BytecodeWorkers() { stop(); }

  // Starts `workers` interpreters `python` compiling pip's modules in the standard
  // library directory `stdlibDir` (lib/python3.<minor>). A worker that cannot start is
  // done without: they only save time. None when the user asked Python not to write
  // bytecode (PYTHONDONTWRITEBYTECODE: pip then writes none either) or to write it
  // elsewhere (PYTHONPYCACHEPREFIX).
  static BytecodeWorkers start(const std::string& python, const std::string& stdlibDir, unsigned workers,
                               std::string_view modules);
  // Waits for them to end (they are near their end when pip is), and reaps them.
  void finish();
  // Ends them now (pip failed or was cancelled), and reaps them.
  void stop();
  size_t count() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};

// pip's modules in its import order, from a first install (scripts/pip_import_list.py).
std::string_view pipImports();
