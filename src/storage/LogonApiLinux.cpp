// The logon layer on Linux. A logon is taken the way a new-credentials logon
// is: nothing is checked locally and local file access stays the process's
// own, so the logon always succeeds and impersonation changes nothing. The
// process counts as interactive.
#include <mutex>

#include "storage/LogonApi.h"

namespace {

class LinuxLogonApi : public LogonApi {
 public:
  bool LogonUser(const std::wstring&, const std::wstring*, const std::wstring*, LogonKind,
                 LogonToken& token) override {
    token = 1;
    return true;
  }
  bool ImpersonateLoggedOnUser(LogonToken) override { return true; }
  bool RevertToSelf() override { return true; }
  bool CloseHandle(LogonToken) override { return true; }
  int LastError() override { return 0; }
  bool IsNonInteractiveProcess() override {
    static std::once_flag once;
    static bool answer = false;
    std::call_once(once, [] { answer = GroupsMeanNonInteractive(ProcessGroups()); });
    return answer;
  }

 private:
  static std::vector<std::string> ProcessGroups() { return {kGroupInteractive}; }
};

}  // namespace

LogonApi& PlatformLogonApi() {
  static LinuxLogonApi api;
  return api;
}

bool IsNonInteractiveProcess() { return PlatformLogonApi().IsNonInteractiveProcess(); }

bool GroupsMeanNonInteractive(const std::vector<std::string>& groups) {
  for (const std::string& group : groups) {
    if (group == kGroupInteractive) return false;
    if (group == kGroupService || group == kGroupLocalSystem) return true;
  }
  return true;
}
