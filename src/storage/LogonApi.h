// The logon and token calls that CImpersonation makes, behind a small
// interface: the platform's own implementation, or a test double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using LogonToken = intptr_t;
constexpr LogonToken kNoLogonToken = -1;

enum class LogonKind {
  NewCredentials,  // the given account is presented to remote servers only
  Service,         // a built-in service account
};

class LogonApi {
 public:
  virtual ~LogonApi() = default;
  // A null domain or password is none. Fills the token on success.
  virtual bool LogonUser(const std::wstring& user, const std::wstring* domain, const std::wstring* password,
                         LogonKind kind, LogonToken& token) = 0;
  virtual bool ImpersonateLoggedOnUser(LogonToken token) = 0;
  virtual bool RevertToSelf() = 0;
  virtual bool CloseHandle(LogonToken token) = 0;
  // The error code of the last failed call.
  virtual int LastError() = 0;
  // Whether the process runs without an interactive user (a service).
  virtual bool IsNonInteractiveProcess() = 0;
};

// This platform's implementation, process-wide.
LogonApi& PlatformLogonApi();

// The platform's answer, computed once.
bool IsNonInteractiveProcess();

// Well-known group identifiers of the process token.
constexpr const char* kGroupInteractive = "S-1-5-4";
constexpr const char* kGroupService = "S-1-5-6";
constexpr const char* kGroupLocalSystem = "S-1-5-18";

// Decides from the process token's groups, in order: the first of INTERACTIVE
// (false) or SERVICE / LOCAL SYSTEM (true) wins; none of them gives true.
bool GroupsMeanNonInteractive(const std::vector<std::string>& groups);
