#pragma once
// Tells a signal sent to the launcher's whole process group from one sent to the
// launcher alone. The two look the same from inside the receiver (the same si_code
// and sender), but the child shares our group: a group signal reached it directly,
// and passing it on as well would make it hear the signal twice (a server that takes
// a second SIGTERM as "stop now" would skip its clean shutdown).
//
// The witness is a small helper process in our group that blocks every signal and
// sleeps. A group signal stays pending there; a signal sent to us alone never gets
// there. Asking it is one round trip through a shared page, and the question takes
// its copy away, so the next signal is judged on its own. It is this executable
// started again under the name "kelvra-witness", so that nothing that looks for the
// launcher by name or command line (killall, pkill -x, pkill -f) takes it for one.
#include <atomic>
#include <sys/types.h>

class GroupSignalWitness {
public:
  GroupSignalWitness() = default;
  ~GroupSignalWitness();
  GroupSignalWitness(const GroupSignalWitness&) = delete;
  GroupSignalWitness& operator=(const GroupSignalWitness&) = delete;

  // Starts the helper; false when it could not be started (asking then always
  // answers "not heard"). Not async-signal-safe; call it before the signals matter.
  bool start();
  bool running() const { return pid_ > 0; }
  pid_t pidForTesting() const { return pid_; }

  // True when `signalNumber` was sent to the whole group, that is, the witness has it
  // pending from `sender` (any sender when negative); takes it off the witness.
  // Async-signal-safe; for one thread at a time.
  bool heardToo(int signalNumber, pid_t sender = -1) const;

  // In a process started as a witness by start(): serves as one and never returns.
  // Anywhere else returns at once. Called before main.
  static void serveIfExecuted(int argc, char** argv);

private:
  // The new process's first steps; `self` is the object in the shared page.
  static int witnessMain(void* self);
  // Answers questions until it is killed.
  [[noreturn]] void serve();
  // Reaps a killed witness and frees its page and stack; with WNOHANG, one that has
  // not ended yet is left for the next start() to reap.
  static void release(pid_t pid, void* page, int waitFlags);

  pid_t pid_ = 0;
  pid_t parent_ = 0;
  std::atomic<int> alive_{0};  // cleared by the kernel when the witness ends
  // The question and the answer.
  mutable std::atomic<int> question_{0};  // a signal number, 0 when none is asked
  mutable std::atomic<int> answer_{0};    // the number when heard, its negative when not
  mutable std::atomic<pid_t> sender_{-1};  // whose signal the question is about
  mutable std::atomic_flag asking_ = ATOMIC_FLAG_INIT;  // one question at a time
  GroupSignalWitness* shared_ = this;  // the object in the shared page, once started
  unsigned long magic_ = 0;  // set in the shared page
  int memfd_ = -1;           // the shared page's memory file, for the witness to take over
  // The launcher's command line, which a witness in a copy of our memory overwrites
  // with its own name where its exec failed; both 0 for one that shares it.
  unsigned long argStart_ = 0;
  unsigned long argEnd_ = 0;
};
