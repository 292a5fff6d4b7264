#include "test/tool_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "test/program_run.h"

namespace vorlex {

RunOptions RunOptions::Seed(std::string seed) {
  RunOptions options;
  options.seed = std::move(seed);
  return options;
}

RunOptions RunOptions::FileSizeLimit(rlim_t bytes) {
  RunOptions options;
  options.file_size_limit = bytes;
  return options;
}

RunOptions RunOptions::OpenFilesLimit(rlim_t descriptors) {
  RunOptions options;
  options.open_files_limit = descriptors;
  return options;
}

RunOptions RunOptions::AddressSpaceLimit(rlim_t bytes) {
  RunOptions options;
  options.address_space_limit = bytes;
  return options;
}

RunOptions RunOptions::Under(std::vector<std::string> wrapper) {
  RunOptions options;
  options.wrapper = std::move(wrapper);
  return options;
}

namespace {

void SetLimit(int resource, const std::optional<rlim_t>& value) {
  if (!value) return;
  rlimit limit = {*value, *value};
  setrlimit(resource, &limit);
}

// The tool's command line: the wrapper, the tool, `args`.
std::vector<std::string> ToolCommand(const std::vector<std::string>& args,
                                     const RunOptions& options) {
  std::vector<std::string> command = options.wrapper;
  command.push_back(options.program.empty() ? VORLEX_EXE : options.program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The descriptors a started program gets for standard input, output and
// error; -1 for input means /dev/null, for errors the test's own.
struct Streams {
  int input = -1;
  int output = -1;
  int errors = -1;
};

// In the child: set up the process as `options` say and run `command`.
// With a `gate_fd` of 0 or more, wait for a byte from it first.
[[noreturn]] void Exec(const std::string& dir, const Streams& streams,
                       int gate_fd, std::vector<std::string> command,
                       const RunOptions& options) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int input = streams.input >= 0 ? streams.input : open("/dev/null", O_RDONLY);
  if (chdir(dir.c_str()) != 0 || input < 0 || dup2(input, 0) < 0 ||
      dup2(streams.output, 1) < 0) {
    _exit(127);
  }
  if (streams.errors >= 0 && dup2(streams.errors, 2) < 0) _exit(127);
  if (options.discard_errors) {
    int null_output = open("/dev/null", O_WRONLY);
    if (null_output < 0 || dup2(null_output, 2) < 0) _exit(127);
  }
  TakeDefaultSignals();
  if (gate_fd >= 0) {
    char byte;
    if (read(gate_fd, &byte, 1) != 1) _exit(127);
  }
  // Only standard input, output and error go on to the tool, whatever the
  // test runner left open, so that descriptor limits mean the same.
  close_range(3, ~0u, 0);
  if (options.seed) {
    setenv("VORLEX_SEED", options.seed->c_str(), 1);
  } else {
    unsetenv("VORLEX_SEED");
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // A tracer such as strace holds the process, so a sanitizer's leak
  // check, which needs to attach to it as well, cannot run.
  if (!options.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The same addresses in every run, so that a run under a tracer repeats
  // the one before call for call: a sanitizer's runtime makes system calls
  // of its own where its caches, keyed by address, miss.
  if (!options.wrapper.empty()) personality(ADDR_NO_RANDOMIZE);
  SetLimit(RLIMIT_FSIZE, options.file_size_limit);
  SetLimit(RLIMIT_NOFILE, options.open_files_limit);
  SetLimit(RLIMIT_AS, options.address_space_limit);
  execvp(argv[0], argv.data());
  _exit(127);
}

void ClosePipe(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) close(end);
    end = -1;
  }
}

StartedTool Start(const std::string& dir, int gate_fd,
                  const std::vector<std::string>& command,
                  const RunOptions& options) {
  StartedTool tool = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 ||
      (options.capture_errors && pipe2(err, O_CLOEXEC) != 0) ||
      (options.input && pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe2 failed";
    ClosePipe(out);
    ClosePipe(err);
    ClosePipe(in);
    return tool;
  }
  pid_t pid = fork();
  if (pid == 0) {
    Exec(dir, Streams{in[0], out[1], err[1]}, gate_fd, command, options);
  }
  for (int* child_end : {&out[1], &err[1], &in[0]}) {
    if (*child_end >= 0) close(*child_end);
    *child_end = -1;
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ClosePipe(out);
    ClosePipe(err);
    ClosePipe(in);
    return tool;
  }
  // The input is written while the output is read, so neither side waits
  // for the other with a full pipe.
  if (in[1] >= 0) fcntl(in[1], F_SETFL, O_NONBLOCK);
  tool.pid = pid;
  tool.output_fd = out[0];
  tool.error_fd = err[0];
  tool.input_fd = in[1];
  if (options.input) tool.input = *options.input;
  return tool;
}

}  // namespace

bool HaveProgram(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool HasExited(const StartedTool& tool) {
  siginfo_t ended = {};
  return waitid(P_PID, static_cast<id_t>(tool.pid), &ended,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         ended.si_pid == tool.pid;
}

bool WaitsForALock(pid_t pid) {
  // /proc/locks lists each waiter with "->" before its lock.
  std::optional<std::string> locks = ReadFileIfAny("/proc/locks");
  if (!locks) return false;
  std::istringstream lines(*locks);
  const std::string who = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-> FLOCK") != std::string::npos &&
        line.find(who) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

ToolRun ToolTest::RunTool(const std::vector<std::string>& args,
                          const RunOptions& options) {
  return FinishTool(StartTool(args, options));
}

StartedTool ToolTest::StartTool(const std::vector<std::string>& args,
                                const RunOptions& options) {
  return Start(dir_.path(), -1, ToolCommand(args, options), options);
}

ToolRun ToolTest::RunProgram(const std::vector<std::string>& command) {
  RunOptions options;
  options.discard_errors = true;
  return FinishTool(Start(dir_.path(), -1, command, options));
}

ToolRun ToolTest::FinishTool(const StartedTool& tool) {
  ToolRun run = {-1, ""};
  if (tool.pid < 0) return run;
  // A program that stops reading its input early must not end the test
  // runner by SIGPIPE; the write fails with EPIPE instead.
  struct sigaction ignore = {};
  struct sigaction saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int output_fd = tool.output_fd;
  int error_fd = tool.error_fd;
  int input_fd = tool.input_fd;
  size_t written = 0;
  if (input_fd >= 0 && tool.input.empty()) {
    close(input_fd);
    input_fd = -1;
  }
  while (output_fd >= 0 || error_fd >= 0 || input_fd >= 0) {
    pollfd waits[3];
    nfds_t count = 0;
    for (int fd : {output_fd, error_fd}) {
      if (fd >= 0) waits[count++] = {fd, POLLIN, 0};
    }
    if (input_fd >= 0) waits[count++] = {input_fd, POLLOUT, 0};
    if (poll(waits, count, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (waits[i].revents == 0) continue;
      if (waits[i].fd == input_fd) {
        ssize_t wrote = write(input_fd, tool.input.data() + written,
                              tool.input.size() - written);
        if (wrote > 0) written += static_cast<size_t>(wrote);
        if ((wrote < 0 && errno != EAGAIN && errno != EINTR) ||
            written == tool.input.size()) {
          close(input_fd);
          input_fd = -1;
        }
        continue;
      }
      int& fd = waits[i].fd == output_fd ? output_fd : error_fd;
      std::string& text = waits[i].fd == output_fd ? run.output : run.errors;
      char chunk[4096];
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got > 0) {
        text.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {output_fd, error_fd, input_fd}) {
    if (fd >= 0) close(fd);
  }
  sigaction(SIGPIPE, &saved, nullptr);
  int status = 0;
  if (waitpid(tool.pid, &status, 0) != tool.pid) {
    ADD_FAILURE() << "the tool could not be waited for";
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::vector<ToolRun> ToolTest::RunToolsTogether(
    const std::vector<std::vector<std::string>>& command_lines,
    const RunOptions& options) {
  std::vector<ToolRun> runs;
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return runs;
  }
  // Every run waits at the gate until all are forked, so that the last
  // does not start after the first has finished.
  std::vector<StartedTool> started;
  for (const std::vector<std::string>& args : command_lines) {
    started.push_back(
        Start(dir_.path(), gate[0], ToolCommand(args, options), options));
  }
  const std::string bytes(command_lines.size(), 'g');
  EXPECT_EQ(write(gate[1], bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(gate[0]);
  close(gate[1]);
  for (const StartedTool& tool : started) runs.push_back(FinishTool(tool));
  return runs;
}

std::string ToolTest::Content(const std::string& name) const {
  // A missing file fails the test, not the whole test program.
  std::optional<std::string> content = ReadFileIfAny(Path(name));
  if (!content) ADD_FAILURE() << name << " cannot be read";
  return content.value_or("");
}

mode_t ToolTest::Mode(const std::string& name) const {
  struct stat info;
  EXPECT_EQ(stat(Path(name).c_str(), &info), 0) << name;
  return info.st_mode & 07777;
}

std::vector<std::string> ToolTest::Names() const { return NamesIn("."); }

std::vector<std::string> ToolTest::NamesIn(const std::string& folder) const {
  return vorlex::NamesIn(dir_.Path(folder));
}

void ToolTest::MakeFolder(const std::string& name) {
  ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
}

}  // namespace vorlex
