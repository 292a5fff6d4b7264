#include "test/tool_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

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

RunOptions RunOptions::Under(std::vector<std::string> wrapper) {
  RunOptions options;
  options.wrapper = std::move(wrapper);
  return options;
}

namespace {

// In the child: set up the process as `options` say and run the tool.
[[noreturn]] void ExecTool(const std::string& dir, int output_fd,
                           const std::vector<std::string>& args,
                           const RunOptions& options) {
  std::vector<std::string> command = options.wrapper;
  command.push_back(VORLEX_EXE);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int null_input = open("/dev/null", O_RDONLY);
  if (chdir(dir.c_str()) != 0 || null_input < 0 || dup2(null_input, 0) < 0 ||
      dup2(output_fd, 1) < 0) {
    _exit(127);
  }
  // Only standard input, output and error go on to the tool, whatever the
  // test runner left open, so that descriptor limits mean the same.
  close_range(3, ~0u, 0);
  if (options.seed) {
    setenv("VORLEX_SEED", options.seed->c_str(), 1);
  } else {
    unsetenv("VORLEX_SEED");
  }
  // A tracer such as strace holds the process, so a sanitizer's leak
  // check, which needs to attach to it as well, cannot run.
  if (!options.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  signal(SIGXFSZ, SIG_IGN);
  if (options.file_size_limit) {
    rlimit limit = {*options.file_size_limit, *options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.open_files_limit) {
    rlimit limit = {*options.open_files_limit, *options.open_files_limit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ToolRun ToolTest::RunTool(const std::vector<std::string>& args,
                          const RunOptions& options) {
  ToolRun run = {-1, ""};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) ExecTool(dir_.path(), out[1], args, options);
  close(out[1]);
  char chunk[4096];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) {
    run.output.append(chunk, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "the tool could not be run";
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string ToolTest::Content(const std::string& name) const {
  return ReadFileBytes(Path(name));
}

mode_t ToolTest::Mode(const std::string& name) const {
  struct stat info;
  EXPECT_EQ(stat(Path(name).c_str(), &info), 0) << name;
  return info.st_mode & 07777;
}

std::vector<std::string> ToolTest::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorlex
