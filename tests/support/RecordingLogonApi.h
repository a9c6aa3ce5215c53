// A logon layer that records the calls CImpersonation makes and answers as told.
#pragma once

#include <string>
#include <vector>

#include "platform/Text.h"
#include "storage/LogonApi.h"

// Logon, impersonate, revert and close calls each append one line of text to calls, even when they
// are then answered as failed. The answers come from public fields that a test sets beforehand,
// and Take() hands over the lines so that the next step starts with an empty list. LastError and
// IsNonInteractiveProcess leave no line.
class RecordingLogonApi : public LogonApi {
 public:
  bool LogonUser(const std::wstring& user, const std::wstring* domain, const std::wstring* password,
                 LogonKind kind, LogonToken& token) override {
    // Null is written as "-" and an empty string as nothing, so the two stay distinct: null domain
    // and empty password give "LogonUser u -  service", with two blanks.
    std::string line = "LogonUser " + Narrow(user) + " " + (domain ? Narrow(*domain) : "-") + " " +
                       (password ? Narrow(*password) : "-") +
                       (kind == LogonKind::NewCredentials ? " new-credentials" : " service");
    calls.push_back(line);
    // A refused logon leaves token as it was and uses up no number.
    if (!logonSucceeds) return false;
    token = nextToken++;
    return true;
  }
  bool ImpersonateLoggedOnUser(LogonToken token) override {
    calls.push_back("Impersonate " + std::to_string(token));
    return impersonateSucceeds;
  }
  bool RevertToSelf() override {
    calls.push_back("Revert");
    return true;
  }
  bool CloseHandle(LogonToken token) override {
    calls.push_back("CloseHandle " + std::to_string(token));
    return closeSucceeds;
  }
  int LastError() override { return lastError; }
  bool IsNonInteractiveProcess() override { return nonInteractive; }

  // The calls so far, then forgotten.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

  bool logonSucceeds = true;
  bool impersonateSucceeds = true;
  bool closeSucceeds = true;
  bool nonInteractive = false;
  int lastError = 0;
  LogonToken nextToken = 100;
  std::vector<std::string> calls;

 private:
  static std::string Narrow(const std::wstring& text) {
    std::string out;
    WideToUtf8Append(text, out);
    return out;
  }
};
