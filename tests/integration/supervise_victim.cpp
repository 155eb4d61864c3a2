// A stand-in shell for the test that kills the shell: supervises a child whose grandchild
// stays in its group, and a child whose grandchild double-forked and called setsid, prints
// "ready" once both run, then waits to be killed.
//
//   supervise_victim MARK_NAME MARK_VALUE JOB_HELPER
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "supervise.h"

int main(int argc, char** argv) {
  using namespace ostrin;
  if (argc != 4) return 2;
  Runtime rt;
  auto supervisor = Supervisor::create(rt, argv[3]);

  std::mutex mutex;
  std::condition_variable changed;
  int up = 0;
  const LineHandler handler = [&](ChildKind, Stream, const std::string& line) {
    if (line != "up") return;
    std::lock_guard lock(mutex);
    ++up;
    changed.notify_all();
  };
  const char* scripts[] = {
      "sleep 1000 & echo up; wait",
      "(setsid sleep 1000 &); echo up; exec sleep 1000",
  };
  for (const char* script : scripts) {
    const ChildSpec request{ProcessSpec{"/bin/sh", {"-c", script}, {{}, {{argv[1], argv[2]}}}, {}},
                            ChildKind::Serve};
    if (!rt.block_on(supervisor->spawn(request, handler))) return 1;
  }
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return up == 2; })) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;)
    ::pause();
}
