// Time from starting the server process to reading its initialize reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

extern char** environ;

namespace {

constexpr char kInitialize[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n";

using Clock = std::chrono::steady_clock;

// Starts the server, sends initialize and waits for the reply line. Returns the seconds from the
// spawn to the reply, or a negative value on any failure. The exit that follows is not timed.
double start_and_initialize() {
  const auto begin = Clock::now();
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1.0;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return -1.0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  char binary[] = LUMARET_MCP_BINARY;
  char* argv[] = {binary, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);

  bool ok = rc == 0 && write(in_pipe[1], kInitialize, sizeof kInitialize - 1) ==
                           static_cast<ssize_t>(sizeof kInitialize - 1);
  std::string reply;
  char buffer[4096];
  while (ok && reply.find('\n') == std::string::npos) {
    ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) ok = false;
    else reply.append(buffer, static_cast<std::size_t>(n));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  close(in_pipe[1]);
  close(out_pipe[0]);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ok = ok && reply.find("\"serverInfo\"") != std::string::npos;
  return ok ? seconds : -1.0;
}

void BM_StartupToInitializeReply(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    double seconds = start_and_initialize();
    if (seconds < 0) {
      state.SkipWithError("server did not answer initialize");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_StartupToInitializeReply)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
