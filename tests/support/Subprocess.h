// Runs a program (ffmpeg, ffprobe, ip ...) with a time limit: its stdin is fed
// from a byte string, its stdout and stderr are collected, and a program still
// running at the limit is killed by its process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  bool started = false;
  std::string out, err;

  bool Ok() const { return started && !timedOut && exitCode == 0; }
  // For failure messages.
  std::string Describe() const {
    if (!started) return "could not start";
    std::string s = timedOut ? "timed out" : "exit code " + std::to_string(exitCode);
    return s + "; stderr: " + err;
  }
};

namespace subprocess_detail {

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace subprocess_detail

// Runs argv[0] (looked up in PATH) with the given arguments and waits at most
// `timeoutSeconds` for it to end.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, double timeoutSeconds,
                                const std::string& input = std::string()) {
  using namespace subprocess_detail;
  ProcessResult result;
  // stdin is a socket so that feeding a program that has stopped reading gives
  // an error instead of SIGPIPE.
  int inPair[2], outPipe[2], errPipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPair[0]);
    close(inPair[1]);
    return result;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    for (int fd : {inPair[0], inPair[1], outPipe[0], outPipe[1]}) close(fd);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inPair[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  int inFd = inPair[0], outFd = outPipe[0], errFd = errPipe[0];
  if (spawned != 0) {
    CloseFd(inFd);
    CloseFd(outFd);
    CloseFd(errFd);
    return result;
  }
  result.started = true;
  SetNonBlocking(inFd);
  size_t written = 0;
  if (input.empty()) CloseFd(inFd);
  auto endInput = [&] {
    if (inFd >= 0) shutdown(inFd, SHUT_WR);
    CloseFd(inFd);
  };

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int& fd = fds[i].fd == outFd ? outFd : fds[i].fd == errFd ? errFd : inFd;
      if (fd == inFd) {
        ssize_t w = send(inFd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (w > 0) written += static_cast<size_t>(w);
        // A program that stops reading early closes its end: stop feeding it.
        if ((w < 0 && errno != EAGAIN) || written == input.size()) endInput();
        continue;
      }
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r > 0)
        (fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      else if (r == 0 || errno != EAGAIN)
        CloseFd(fd);
    }
  }
  CloseFd(inFd);
  CloseFd(outFd);
  CloseFd(errFd);
  if (result.timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// True when the program can be started (its name is found in PATH).
inline bool ProgramAvailable(const std::string& name) {
  return RunProcess({"sh", "-c", "command -v " + name}, 10).Ok();
}
