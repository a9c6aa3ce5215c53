// The resolver's words for a name that does not resolve, after `start`: which
// of them comes depends on the machine's DNS.
#pragma once

#include <gmock/gmock.h>

#include <string>

inline ::testing::Matcher<std::string> UnresolvedName(const std::string& start) {
  return ::testing::AnyOf(start + "Name or service not known",
                          start + "Temporary failure in name resolution");
}
