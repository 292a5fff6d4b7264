#include "test/strace_driver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace vorlex {

std::vector<TracedCall> ParseTrace(const std::string& text) {
  std::vector<TracedCall> calls;
  std::map<std::pair<std::string, std::string>, int> counts;
  std::set<std::pair<std::string, int>> struck;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "TID name(arguments) = result"; signals, exits and resumed calls have
    // no name of lower-case letters before a parenthesis.
    size_t start = line.find_first_not_of("0123456789 ");
    if (start == std::string::npos) continue;
    size_t paren = line.find('(', start);
    if (paren == std::string::npos || paren == start) continue;
    std::string name = line.substr(start, paren - start);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      continue;
    }
    std::string thread = line.substr(0, line.find(' '));
    int occurrence = ++counts[{thread, name}];
    bool reachable = struck.insert({name, occurrence}).second;
    calls.push_back({name, line, thread, occurrence, reachable});
  }
  return calls;
}

bool IsRename(const std::string& call) {
  return call == "rename" || call == "renameat" || call == "renameat2";
}
bool IsOpen(const std::string& call) {
  return call == "open" || call == "openat" || call == "openat2" ||
         call == "creat";
}
bool IsWrite(const std::string& call) {
  return call == "write" || call == "pwrite64" || call == "writev" ||
         call == "pwritev" || call == "pwritev2";
}
bool IsRead(const std::string& call) {
  return call == "read" || call == "pread64" || call == "readv" ||
         call == "preadv" || call == "preadv2";
}

std::string At(const TracedCall& call, const std::string& action) {
  return call.name + ":" + action + ":when=" + std::to_string(call.occurrence);
}

std::vector<TracedCall> EveryStep(const std::vector<TracedCall>& calls,
                                  const std::string& folder,
                                  bool main_thread_only) {
  int most_writes = 0;
  for (const TracedCall& call : calls) {
    if (IsWrite(call.name)) {
      most_writes = std::max(most_writes, call.occurrence);
    }
  }
  std::vector<TracedCall> steps;
  for (const TracedCall& call : calls) {
    if (!call.reachable) continue;
    if (main_thread_only && call.thread != calls.front().thread) continue;
    if (IsOpen(call.name) && !steps.empty() &&
        call.line.find("<" + folder) == std::string::npos &&
        call.line.find("\"" + folder) == std::string::npos) {
      continue;
    }
    // A call on an absolute path elsewhere is not the program's own step:
    // a sanitizer's runtime makes such calls, some runs and not others.
    const size_t path = call.line.find("\"/");
    if (path != std::string::npos &&
        call.line.compare(path + 1, folder.size(), folder) != 0) {
      continue;
    }
    int k = call.occurrence;
    if (IsWrite(call.name) && k > 2 && k != most_writes / 2 &&
        k < most_writes - 1) {
      continue;
    }
    steps.push_back(call);
  }
  return steps;
}

RunOptions UnderStrace(std::vector<std::string> arguments,
                       const std::string& only_path, RunOptions options) {
  std::vector<std::string> wrapper = {"strace", "-f", "-qq"};
  wrapper.insert(wrapper.end(), arguments.begin(), arguments.end());
  if (!only_path.empty()) {
    wrapper.push_back("-P");
    wrapper.push_back(only_path);
  }
  wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
  options.wrapper = wrapper;
  return options;
}

RunOptions Inject(const std::vector<std::string>& injections,
                  const std::string& only_path, const RunOptions& options) {
  std::vector<std::string> arguments = {"-o", "/dev/null"};
  for (const std::string& injection : injections) {
    arguments.push_back("-e");
    arguments.push_back("inject=" + injection);
  }
  return UnderStrace(arguments, only_path, options);
}

std::vector<TracedCall> StraceTest::Trace(const std::vector<std::string>& args,
                                          const std::string& calls,
                                          const std::string& only_path,
                                          const RunOptions& options) {
  const std::string trace = scratch_.Path("trace.txt");
  EXPECT_EQ(
      RunTool(args, UnderStrace({"-y", "-o", trace, "-e", "trace=" + calls},
                                only_path, options))
          .status,
      0);
  std::optional<std::string> text = ReadFileIfAny(trace);
  unlink(trace.c_str());
  return ParseTrace(text.value_or(""));
}

StartedTool StraceTest::StartStoppedAt(const std::vector<std::string>& args,
                                       const std::string& call, int occurrence,
                                       const RunOptions& options,
                                       pid_t* stopped,
                                       const std::string& only_path) {
  const std::string trace = scratch_.Path("stops.txt");
  unlink(trace.c_str());
  StartedTool tool =
      StartTool(args, UnderStrace({"-o", trace, "-e", "trace=" + call, "-e",
                                   "inject=" + call + ":signal=SIGSTOP:when=" +
                                       std::to_string(occurrence)},
                                  only_path, options));
  *stopped = -1;
  // Far beyond what any run here takes to get there, so that only a run
  // that never stops waits it out.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (*stopped < 0 && !HasExited(tool) &&
         std::chrono::steady_clock::now() < give_up) {
    // strace says "PID --- stopped by SIGSTOP ---" once it has stopped.
    std::istringstream lines(ReadFileIfAny(trace).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" --- stopped by SIGSTOP ---") != std::string::npos) {
        *stopped = std::stoi(line);
      }
    }
    if (*stopped < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tool;
}

}  // namespace vorlex
