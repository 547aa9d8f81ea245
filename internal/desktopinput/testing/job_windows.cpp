// desktop-input-job: runs a program inside a job object, for the tests
// under Wine of how the helper's watcher fares in a job. Test support only;
// never shipped.
//
//   desktop-input-job run <name> <breakaway|fixed> <program>
//       makes the job <name>, which kills what is in it once it is closed
//       (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) and lets processes break away
//       from it or not; starts <program> in it with this one's standard
//       handles, and waits for it and then for everything else in the job
//       to end; exits with its exit code.
//   desktop-input-job end <name>
//       ends every process in the job <name> (TerminateJobObject).
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"end") {
    HANDLE job = OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, argv[2]);
    return job && TerminateJobObject(job, 9) ? 0 : 2;
  }
  if (argc != 5 || std::wstring(argv[1]) != L"run") return 2;
  HANDLE job = CreateJobObjectW(nullptr, argv[2]);
  if (!job) return 2;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (std::wstring(argv[3]) == L"breakaway") {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  std::wstring line = L"\"" + std::wstring(argv[4]) + L"\"";
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that it starts its watcher there.
  if (!CreateProcessW(argv[4], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    return 2;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    TerminateProcess(pi.hProcess, 2);
    return 2;
  }
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  // The job stays open while anything is left in it: closing it would end
  // that too, which is not what is tested when the helper alone is ended.
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr) ||
        info.ActiveProcesses == 0) {
      break;
    }
    Sleep(20);
  }
  return static_cast<int>(code);
}
