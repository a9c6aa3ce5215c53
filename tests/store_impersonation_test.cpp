// The logon and its scopes, driven through a recording logon layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "storage/Impersonation.h"
#include "support/RecordingLogonApi.h"

namespace {

// Steps: "logon USER PASSWORD" ("-" is empty), "logoff", "enter", "leave".
// Each answer is written as 1 or 0.
std::string RunSteps(CImpersonation& logon, const std::vector<std::string>& steps) {
  // One digit for each step, in step order, so "101" means that only the second step failed.
  std::string answers;
  for (const std::string& step : steps) {
    // Extraction skips blanks and can't yield an empty word, hence the "-" placeholder. For
    // "enter" or "logoff" the reads of user and password fail and leave both strings empty.
    std::istringstream in(step);
    std::string op, user, password;
    in >> op >> user >> password;
    if (user == "-") user.clear();
    if (password == "-") password.clear();
    // An unknown step is reported as a test failure, counts as 0, and the steps after it still
    // run.
    bool ok = false;
    if (op == "logon")
      ok = logon.LogOn(user, password);
    else if (op == "logoff")
      ok = logon.LogOff();
    else if (op == "enter")
      ok = logon.Impersonate(true);
    else if (op == "leave")
      ok = logon.Impersonate(false);
    else
      ADD_FAILURE() << step;
    answers += ok ? '1' : '0';
  }
  return answers;
}

TEST(Impersonation, CallLogic) {
  struct Case {
    const char* what;
    bool nonInteractive;
    std::vector<std::string> steps;
    const char* answers;
    // The exact calls in order. A nested enter or an inner leave must add none, so a step may
    // answer 1 and leave no entry here.
    std::vector<std::string> calls;
    // The depth after the last step. In the case with two logons it is 1, not 2: the second logon
    // drops the open scope, and only the enter after it counts. A leave at depth 0 must not take
    // it below 0.
    int depth;
  };
  const Case cases[] = {
      {"logon with an account",
       false,
       {"logon alice secret"},
       "1",
       {"LogonUser alice - secret new-credentials"},
       0},
      {"nested scopes switch once",
       false,
       {"logon alice secret", "enter", "enter", "leave", "leave"},
       "11111",
       {"LogonUser alice - secret new-credentials", "Impersonate 100", "Revert"},
       0},
      {"a leave without an enter still reverts",
       false,
       {"logon alice secret", "leave"},
       "11",
       {"LogonUser alice - secret new-credentials", "Revert"},
       0},
      {"no user in an interactive process holds no logon",
       false,
       {"logon - -", "enter", "leave"},
       "111",
       {},
       0},
      {"no logon: scopes do nothing", false, {"enter", "enter", "leave"}, "111", {}, 0},
      {"no user in a service process logs on as the network service",
       true,
       {"logon - -", "enter", "leave"},
       "111",
       {"LogonUser NetworkService NT AUTHORITY - service", "Impersonate 100", "Revert"},
       0},
      {"a logon inside a scope reverts and closes the old token first",
       false,
       {"logon alice secret", "enter", "logon bob other", "enter"},
       "1111",
       {"LogonUser alice - secret new-credentials", "Impersonate 100", "Revert", "CloseHandle 100",
        "LogonUser bob - other new-credentials", "Impersonate 101"},
       1},
      {"logoff reverts and closes",
       false,
       {"logon alice secret", "enter", "enter", "logoff", "leave"},
       "11111",
       {"LogonUser alice - secret new-credentials", "Impersonate 100", "Revert", "CloseHandle 100"},
       0},
      {"logoff without a logon", false, {"logoff"}, "1", {}, 0},
  };
  for (const Case& c : cases) {
    // A new recorder for each case starts the token numbers at 100 again, which the expected calls
    // rely on. It is declared before the logon because the logon's destructor still calls it.
    RecordingLogonApi api;
    api.nonInteractive = c.nonInteractive;
    CImpersonation logon(api);
    EXPECT_EQ(RunSteps(logon, c.steps), c.answers) << c.what;
    // Read while the logon is alive, so the revert and close made by its destructor are not in the
    // list.
    EXPECT_EQ(api.Take(), c.calls) << c.what;
    EXPECT_EQ(logon.depth, c.depth) << c.what;
    EXPECT_EQ(logon.lastError, "") << c.what;
  }
}

TEST(Impersonation, FailuresKeepTheSystemText) {
  {
    RecordingLogonApi api;
    api.logonSucceeds = false;
    // The recorder's error number must come back as the system's text for it, here "Permission
    // denied".
    api.lastError = EACCES;
    CImpersonation logon(api);
    EXPECT_FALSE(logon.LogOn("alice", "wrong"));
    EXPECT_EQ(logon.lastError, "Permission denied");
    EXPECT_EQ(logon.token, kNoLogonToken);
    // Without a token the scopes do nothing.
    EXPECT_EQ(RunSteps(logon, {"enter", "leave"}), "11");
    // The failed logon is the only call: no scope switched and there was no token to close.
    EXPECT_EQ(api.Take(), (std::vector<std::string>{"LogonUser alice - wrong new-credentials"}));
  }
  {
    // A failed outermost enter still counts, so its leave reverts.
    RecordingLogonApi api;
    api.impersonateSucceeds = false;
    api.lastError = EPERM;
    CImpersonation logon(api);
    // The first enter fails in the system call. The second only raises the depth from 1 to 2, so
    // it answers 1 without another attempt.
    EXPECT_EQ(RunSteps(logon, {"logon alice secret", "enter", "enter"}), "101");
    // The nested enter that succeeded has not cleared the earlier error text.
    EXPECT_EQ(logon.lastError, "Operation not permitted");
    EXPECT_EQ(logon.depth, 2);
    // The first leave goes from 2 to 1 without a call; the second reaches 0 and makes the single
    // Revert.
    EXPECT_EQ(RunSteps(logon, {"leave", "leave"}), "11");
    EXPECT_EQ(api.Take(), (std::vector<std::string>{"LogonUser alice - secret new-credentials",
                                                    "Impersonate 100", "Revert"}));
  }
  {
    RecordingLogonApi api;
    api.closeSucceeds = false;
    api.lastError = EBADF;
    CImpersonation logon(api);
    // The token is given up even when closing it fails, so the second logoff finds nothing to
    // close and answers 1.
    EXPECT_EQ(RunSteps(logon, {"logon alice secret", "logoff", "logoff"}), "101");
    EXPECT_EQ(logon.lastError, "Bad file descriptor");
    EXPECT_EQ(logon.token, kNoLogonToken);
  }
}

TEST(Impersonation, DestructorRevertsAndClosesTheToken) {
  RecordingLogonApi api;
  {
    CImpersonation logon(api);
    RunSteps(logon, {"logon alice secret", "enter"});
    // Discards the calls made so far, so that the check below sees only those of the destructor.
    api.Take();
  }
  EXPECT_EQ(api.Take(), (std::vector<std::string>{"Revert", "CloseHandle 100"}));
}

TEST(Impersonation, ProcessGroupsDecideServiceOrInteractive) {
  struct Case {
    std::vector<std::string> groups;
    bool nonInteractive;
  };
  // The first listed group that is one of the known ones decides, so swapping the interactive and
  // service groups flips the answer. With no known group, or no groups, the process counts as
  // non-interactive.
  const Case cases[] = {
      {{"S-1-1-0", kGroupInteractive, kGroupService}, false},
      {{kGroupService, kGroupInteractive}, true},
      {{kGroupLocalSystem}, true},
      {{"S-1-1-0", "S-1-5-11"}, true},
      {{}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GroupsMeanNonInteractive(c.groups), c.nonInteractive) << ::testing::PrintToString(c.groups);
}

// On Linux a logon is taken as a new-credentials logon is: nothing is checked
// locally, so it succeeds, and the process counts as interactive.
TEST(Impersonation, PlatformLayer) {
  EXPECT_FALSE(IsNonInteractiveProcess());
  // Built without a recorder, so the calls go to the platform's own layer.
  CImpersonation logon;
  EXPECT_TRUE(logon.LogOn("alice", "anything"));
  EXPECT_NE(logon.token, kNoLogonToken);
  EXPECT_TRUE(logon.Impersonate(true));
  EXPECT_TRUE(logon.Impersonate(false));
  EXPECT_TRUE(logon.LogOff());
  EXPECT_EQ(logon.lastError, "");
}

}  // namespace
