// StartedProgram on POSIX: fork() and execve(), three pipes, and a thread
// for each of them.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/program_run.h"

extern char** environ;

namespace vorlex {

struct StartedProgram::Process {
  pid_t pid = -1;
  int status = -1;  // as ProgramResult says it, once waited for
  std::thread input, output, errors;
  std::mutex mutex;  // over `result`, written by the readers
  ProgramResult result = {-1, "", ""};
};

namespace {

// The environment of the test with `changes` made, as NAME=VALUE strings.
std::vector<std::string> ChangedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (changes.count(variable.substr(0, variable.find('='))) == 0) {
      environment.push_back(variable);
    }
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Read `fd` to its end into `*text`, under `mutex`, and close it.
void ReadAll(int fd, std::mutex* mutex, std::string* text) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> hold(*mutex);
    text->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
}

// Write `bytes` to `fd` and close it. A program that stops reading early
// must not end the test by SIGPIPE: the signal is held on this thread,
// the write fails with EPIPE, and the signal goes with the thread.
void WriteAll(int fd, const std::string& bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t wrote =
        write(fd, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<size_t>(wrote);
  }
  close(fd);
}

}  // namespace

StartedProgram::StartedProgram(const ProgramCall& call)
    : process_(new Process) {
  // Everything the child needs is made before fork(): the test may run
  // threads, and the child may then only make async-signal-safe calls.
  std::vector<std::string> argv_words = {call.program};
  argv_words.insert(argv_words.end(), call.arguments.begin(),
                    call.arguments.end());
  std::vector<std::string> environment = ChangedEnvironment(call.environment);
  std::vector<char*> argv = Pointers(argv_words);
  std::vector<char*> envp = Pointers(environment);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A job of its own, as a shell with job control makes it.
    setpgid(0, 0);
    TakeDefaultSignals();
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        (!call.folder.empty() && chdir(call.folder.c_str()) != 0)) {
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {in[1], out[0], err[0]}) close(fd);
    return;
  }
  // Also here, so that an Interrupt() right away finds the group made.
  setpgid(pid, pid);
  process_->pid = pid;
  Process* process = process_.get();
  process->input = std::thread(WriteAll, in[1], call.input);
  process->output =
      std::thread(ReadAll, out[0], &process->mutex, &process->result.out);
  process->errors =
      std::thread(ReadAll, err[0], &process->mutex, &process->result.err);
}

StartedProgram::~StartedProgram() {
  if (process_->pid > 0 && !HasEnded()) kill(-process_->pid, SIGKILL);
  Wait();
}

bool StartedProgram::HasEnded() {
  if (process_->pid < 0) return true;
  siginfo_t ended = {};
  return waitid(P_PID, static_cast<id_t>(process_->pid), &ended,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         ended.si_pid == process_->pid;
}

std::string StartedProgram::ErrorsSoFar() {
  std::lock_guard<std::mutex> hold(process_->mutex);
  return process_->result.err;
}

void StartedProgram::Interrupt() {
  if (process_->pid > 0) kill(-process_->pid, SIGINT);
}

ProgramResult StartedProgram::Wait() {
  Process& process = *process_;
  if (process.pid > 0) {
    int status;
    pid_t waited;
    while ((waited = waitpid(process.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == process.pid) {
      process.status =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    }
    process.pid = -1;
  }
  for (std::thread* thread :
       {&process.input, &process.output, &process.errors}) {
    if (thread->joinable()) thread->join();
  }
  std::lock_guard<std::mutex> hold(process.mutex);
  process.result.exitStatus = process.status;
  return process.result;
}

void TakeDefaultSignals() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vorlex
