// Programs run under strace: their system calls traced, struck with an
// error or a signal by strace's fault injection, or stopped at one of them
// so that a test can look at the disk in that moment.

#ifndef VORLEX_TEST_STRACE_DRIVER_H_
#define VORLEX_TEST_STRACE_DRIVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {

// The system calls that change something on the disk, or the tool's hold on
// the file, as an strace list; "?" lets strace pass over the calls this
// machine's system does not have.
inline constexpr char kChangingCalls[] =
    "?rename,?renameat,?renameat2,?link,?linkat,?unlink,?unlinkat,?fsync,"
    "?fdatasync,?sync_file_range,?fchmod,?fchmodat,?chmod,?fchown,?fchownat,"
    "?chown,?lchown,?open,?openat,?openat2,?creat,?write,?pwrite64,?writev,"
    "?ftruncate,?fallocate,?fsetxattr,?setxattr,?lsetxattr,?fremovexattr,"
    "?flock,?mkdir,?mkdirat,?symlink,?symlinkat";
inline constexpr char kRenameCalls[] = "?rename,?renameat,?renameat2";
inline constexpr char kLinkCalls[] = "?link,?linkat";
// The system calls that set a file's owner, mode or ACL.
inline constexpr char kAccessCalls[] =
    "?fchown,?fchownat,?chown,?lchown,?fchmod,?fchmodat,?chmod,?fsetxattr,"
    "?setxattr,?lsetxattr,?fremovexattr,?removexattr,?lremovexattr";
// The system calls that write and read.
inline constexpr char kWriteCalls[] =
    "?write,?pwrite64,?writev,?pwritev,?pwritev2";
inline constexpr char kReadCalls[] = "?read,?pread64,?readv,?preadv,?preadv2";

// One system call in a trace that strace wrote with -f -o.
struct TracedCall {
  std::string name;
  std::string line;
  std::string thread;  // the id of the thread that made it
  // Its number among the calls of that name by that thread, from 1: strace
  // counts each thread's calls on its own for when=.
  int occurrence;
  // No call before it, of any thread, has the same name and number, so
  // that an injection at when=occurrence strikes this call first.
  bool reachable;
};

// The calls in `text`, a trace written with strace -f -o, in order; a call
// that strace shows unfinished while other threads go on is taken where it
// began.
std::vector<TracedCall> ParseTrace(const std::string& text);

bool IsRename(const std::string& call);
bool IsOpen(const std::string& call);
bool IsWrite(const std::string& call);
bool IsRead(const std::string& call);

// strace's -e inject= expression that does `action` (error=..., signal=...)
// at `call`.
std::string At(const TracedCall& call, const std::string& action);

// The reachable calls in `calls` for which `wanted` holds, in order.
template <typename Wanted>
std::vector<TracedCall> Reachable(const std::vector<TracedCall>& calls,
                                  Wanted wanted) {
  std::vector<TracedCall> found;
  for (const TracedCall& call : calls) {
    if (call.reachable && wanted(call)) found.push_back(call);
  }
  return found;
}

// Every step in `calls` (traced with -y, so that each names its files)
// that an injection can strike, in order, with or without those of the
// threads besides the first; but of steps that are alike, only some: of the
// opens, only the very first (the loader's, before the tool has done
// anything) and those in `folder`, the folder of the file; of the many
// writes of a large file only the first two, the middle one and the last
// two.
std::vector<TracedCall> EveryStep(const std::vector<TracedCall>& calls,
                                  const std::string& folder,
                                  bool main_thread_only);

// `options` with strace, given `arguments`, put in front of their
// wrapper. With `only_path`, strace counts and strikes only the calls on
// that path (-P), none of the loader's or the sanitizers' own.
RunOptions UnderStrace(std::vector<std::string> arguments,
                       const std::string& only_path, RunOptions options);

// Options that run the tool as `options` say under strace with each of
// `injections`, an strace -e inject= expression, counted only on
// `only_path` when one is given.
RunOptions Inject(const std::vector<std::string>& injections,
                  const std::string& only_path = "",
                  const RunOptions& options = {});

// A fixture for tests that trace a run or stop it at a system call; the
// tests check HaveProgram("strace") first and skip without it.
class StraceTest : public VorlexTest {
 protected:
  // Run the tool with `args` as `options` say under strace, tracing the
  // system calls `calls` (an strace trace= list) with the file behind every
  // descriptor shown, and, with `only_path`, only the calls on that path;
  // return the calls. The run must succeed.
  std::vector<TracedCall> Trace(const std::vector<std::string>& args,
                                const std::string& calls,
                                const std::string& only_path = "",
                                const RunOptions& options = {});

  // Start the tool with `args` as `options` say under strace, which stops
  // it with SIGSTOP as its `occurrence`th call named `call` returns,
  // counting, with `only_path`, only the calls on that path. Return the
  // tool, and store in `*stopped` the id of the stopped process (SIGCONT
  // lets it go on), or -1 if the run ended without stopping or did not
  // stop within a minute.
  StartedTool StartStoppedAt(const std::vector<std::string>& args,
                             const std::string& call, int occurrence,
                             const RunOptions& options, pid_t* stopped,
                             const std::string& only_path = "");

  // Where traces and scratch copies go, apart from the folder under test.
  ScopedTempDir scratch_;
};

}  // namespace vorlex

#endif  // VORLEX_TEST_STRACE_DRIVER_H_
