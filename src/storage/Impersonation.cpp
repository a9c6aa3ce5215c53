#include "storage/Impersonation.h"

#include "platform/Text.h"

CImpersonation::CImpersonation(LogonApi& api) : api_(api) {}

// As LogOff: revert when inside a scope, close the token when there is one.
CImpersonation::~CImpersonation() { LogOff(); }

bool CImpersonation::Impersonate(bool enter) {
  if (token == kNoLogonToken) return true;
  if (!enter) {
    // A leave without an enter still reverts, so the thread never stays switched.
    if (depth <= 1) {
      depth = 0;
      api_.RevertToSelf();
    } else {
      --depth;
    }
    return true;
  }
  // The depth counts a failed enter too, so that its leave reverts in any case.
  if (depth++ > 0) return true;
  if (api_.ImpersonateLoggedOnUser(token)) return true;
  lastError = Win32_ErrorText(api_.LastError());
  return false;
}

bool CImpersonation::LogOn(const std::string& user, const std::string& password) {
  LogOff();
  bool ok;
  if (!user.empty()) {
    const std::wstring widePassword = Utf8ToWide(password);
    ok = api_.LogonUser(Utf8ToWide(user), nullptr, &widePassword, LogonKind::NewCredentials, token);
  } else {
    if (!api_.IsNonInteractiveProcess()) return true;
    const std::wstring domain = L"NT AUTHORITY";
    ok = api_.LogonUser(L"NetworkService", &domain, nullptr, LogonKind::Service, token);
  }
  if (ok) return true;
  lastError = Win32_ErrorText(api_.LastError());
  token = kNoLogonToken;
  return false;
}

bool CImpersonation::LogOff() {
  if (depth > 0) {
    depth = 0;
    api_.RevertToSelf();
  }
  if (token == kNoLogonToken) return true;
  const bool closed = api_.CloseHandle(token);
  token = kNoLogonToken;
  if (closed) return true;
  lastError = Win32_ErrorText(api_.LastError());
  return false;
}
