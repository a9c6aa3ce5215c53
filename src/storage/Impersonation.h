// CImpersonation: the logon of one storage back-end and the scopes in which
// its file operations run under that logon. Scopes nest; only the outermost
// one switches the thread's identity.
#pragma once

#include <string>

#include "storage/LogonApi.h"

class CImpersonation {
 public:
  explicit CImpersonation(LogonApi& api = PlatformLogonApi());
  CImpersonation(const CImpersonation&) = delete;
  CImpersonation& operator=(const CImpersonation&) = delete;
  ~CImpersonation();

  // Enters or leaves a scope. Without a logon both do nothing.
  bool Impersonate(bool enter);
  // Replaces any earlier logon. An empty user in an interactive process holds
  // no logon: operations run as the process.
  bool LogOn(const std::string& user, const std::string& password);
  bool LogOff();

  int depth = 0;
  LogonToken token = kNoLogonToken;
  std::string lastError;  // the system's text of the last failed call

 private:
  LogonApi& api_;
};

// Enters a scope for its lifetime; whether entering succeeded is not looked at:
// the operation then runs under the thread's own identity.
class ImpersonationScope {
 public:
  explicit ImpersonationScope(CImpersonation& logon) : logon_(logon) { logon_.Impersonate(true); }
  ImpersonationScope(const ImpersonationScope&) = delete;
  ImpersonationScope& operator=(const ImpersonationScope&) = delete;
  ~ImpersonationScope() { logon_.Impersonate(false); }

 private:
  CImpersonation& logon_;
};
