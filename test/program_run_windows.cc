// StartedProgram on Windows: CreateProcessW() with a command line that
// CommandLineToArgvW() splits back into the arguments, a UTF-16
// environment block, three pipes and a thread for each of them, and a job
// that ends whatever the program started when the test ends it.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_windows.h"
#include "test/program_run.h"

namespace vorlex {

struct StartedProgram::Process {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD id = 0;
  int status = -1;  // as ProgramResult says it, once waited for
  std::thread input, output, errors;
  std::mutex mutex;  // over `result`, written by the readers
  ProgramResult result = {-1, "", ""};
};

namespace {

// `argument` as the program will read it back: as it is where that needs
// no quotes, so that a plain command line stays plain.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() &&
      argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  return QuotedArgument(argument);
}

// The command line of `call`. The program's own name is read without
// escapes, up to the next quote, and a path holds no quote.
std::wstring CommandLine(const ProgramCall& call) {
  std::wstring line = L"\"" + Wide(call.program) + L"\"";
  for (const std::string& argument : call.arguments) {
    line += L" " + Quoted(Wide(argument));
  }
  return line;
}

std::wstring Upper(std::wstring name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](wchar_t c) { return std::towupper(c); });
  return name;
}

// The test's environment with `changes` made, as the block that
// CreateProcessW() takes: NAME=VALUE strings, each ended by a NUL, sorted
// by name without regard to case (as the system keeps it; names differ
// only in case are one name), and a NUL after the last.
std::wstring EnvironmentBlock(const EnvironmentChanges& changes) {
  std::map<std::wstring, std::wstring> by_name;  // upper-case name -> entry
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0';
         entry += wcslen(entry) + 1) {
      const std::wstring variable = entry;
      // Hidden entries such as "=C:=C:\\folder" start with '='.
      by_name[Upper(variable.substr(0, variable.find(L'=', 1)))] = variable;
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = Wide(name);
    if (value.empty()) {
      by_name.erase(Upper(wide_name));
    } else {
      by_name[Upper(wide_name)] = wide_name + L"=" + Wide(value);
    }
  }
  std::wstring block;
  for (const auto& entry : by_name) block += entry.second + L'\0';
  return block + L'\0';
}

void ReadAll(HANDLE pipe, std::mutex* mutex, std::string* text) {
  char chunk[4096];
  DWORD got;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> hold(*mutex);
    text->append(chunk, got);
  }
  CloseHandle(pipe);
}

// Write `bytes` and close the pipe; a program that stops reading early
// fails the write, which ends it.
void WriteToPipe(HANDLE pipe, const std::string& bytes) {
  size_t written = 0;
  DWORD wrote;
  while (written < bytes.size() &&
         WriteFile(pipe, bytes.data() + written,
                   static_cast<DWORD>(bytes.size() - written), &wrote,
                   nullptr)) {
    written += wrote;
  }
  CloseHandle(pipe);
}

// A pipe whose end `child_end` (0 the reading end, 1 the writing end) the
// child inherits; the other end stays the test's alone.
bool MakePipe(HANDLE (&ends)[2], int child_end) {
  if (!CreatePipe(&ends[0], &ends[1], nullptr, 0)) return false;
  return SetHandleInformation(ends[child_end], HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT);
}

// A console for the test, if it has none, for the programs to share:
// a Ctrl-Break event reaches only processes of the sender's console.
void ShareAConsole() {
  static const bool shared = GetConsoleWindow() != nullptr ||
                             AttachConsole(ATTACH_PARENT_PROCESS) ||
                             AllocConsole();
  (void)shared;
}

}  // namespace

StartedProgram::StartedProgram(const ProgramCall& call)
    : process_(new Process) {
  ShareAConsole();
  HANDLE in[2] = {}, out[2] = {}, err[2] = {};
  if (!MakePipe(in, 0) || !MakePipe(out, 1) || !MakePipe(err, 1)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return;
  }
  // Only the three ends go to the program, whatever else the test has
  // open: another program started meanwhile keeps its own pipes.
  HANDLE inherited[] = {in[0], out[1], err[1]};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_memory(size);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in[0];
  startup.StartupInfo.hStdOutput = out[1];
  startup.StartupInfo.hStdError = err[1];
  startup.lpAttributeList = list;
  std::wstring command_line = CommandLine(call);
  std::wstring environment = EnvironmentBlock(call.environment);
  const std::wstring folder = Wide(call.folder);
  PROCESS_INFORMATION started = {};
  const bool made =
      InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                inherited, sizeof inherited, nullptr,
                                nullptr) &&
      CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                     CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                         CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                     &environment[0], folder.empty() ? nullptr : folder.c_str(),
                     &startup.StartupInfo, &started);
  if (!made) ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
  DeleteProcThreadAttributeList(list);
  for (HANDLE child_end : inherited) CloseHandle(child_end);
  if (!made) {
    for (HANDLE end : {in[1], out[0], err[0]}) CloseHandle(end);
    return;
  }
  // The job ends the programs this one starts too, should the test have
  // to end it; where jobs do not nest, the program runs without one.
  process_->job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (process_->job != nullptr &&
      !(SetInformationJobObject(process_->job,
                                JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) &&
        AssignProcessToJobObject(process_->job, started.hProcess))) {
    CloseHandle(process_->job);
    process_->job = nullptr;
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  process_->process = started.hProcess;
  process_->id = started.dwProcessId;
  Process* process = process_.get();
  process->input = std::thread(WriteToPipe, in[1], call.input);
  process->output =
      std::thread(ReadAll, out[0], &process->mutex, &process->result.out);
  process->errors =
      std::thread(ReadAll, err[0], &process->mutex, &process->result.err);
}

StartedProgram::~StartedProgram() {
  if (process_->job != nullptr) {
    if (!HasEnded()) TerminateJobObject(process_->job, 1);
  } else if (process_->process != nullptr && !HasEnded()) {
    TerminateProcess(process_->process, 1);
  }
  Wait();
  if (process_->job != nullptr) CloseHandle(process_->job);
}

bool StartedProgram::HasEnded() {
  return process_->process == nullptr ||
         WaitForSingleObject(process_->process, 0) == WAIT_OBJECT_0;
}

std::string StartedProgram::ErrorsSoFar() {
  std::lock_guard<std::mutex> hold(process_->mutex);
  return process_->result.err;
}

void StartedProgram::Interrupt() {
  if (process_->process != nullptr &&
      !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_->id)) {
    ADD_FAILURE() << "GenerateConsoleCtrlEvent failed: " << GetLastError();
  }
}

ProgramResult StartedProgram::Wait() {
  Process& process = *process_;
  if (process.process != nullptr) {
    DWORD code;
    if (WaitForSingleObject(process.process, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.process, &code)) {
      process.status = static_cast<int>(code);
    } else {
      ADD_FAILURE() << "the program could not be waited for: "
                    << GetLastError();
    }
    CloseHandle(process.process);
    process.process = nullptr;
  }
  for (std::thread* thread :
       {&process.input, &process.output, &process.errors}) {
    if (thread->joinable()) thread->join();
  }
  std::lock_guard<std::mutex> hold(process.mutex);
  process.result.exitStatus = process.status;
  return process.result;
}

}  // namespace vorlex
