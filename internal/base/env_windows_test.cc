#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/env.h"
#include "internal/base/wide.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The host name is the DNS name, not the NetBIOS computer name, which is its
// first label in capitals cut to 15 characters.
TEST(HostNameTest, IsTheDnsNameNotTheNetBIOSName) {
  std::optional<std::string> name = HostName();
  ASSERT_TRUE(name.has_value());
  ASSERT_FALSE(name->empty());

  wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(netbios, &n));
  const std::string firstLabel = name->substr(0, name->find('.'));
  EXPECT_EQ(Upper(firstLabel).substr(0, MAX_COMPUTERNAME_LENGTH), Narrow(std::wstring_view(netbios, n)));

  if (testing_util::RunningUnderWine()) {
    // Wine takes the name from the Linux host, whose kernel reports it as
    // set, letter case included.
    std::string linuxName = testing_util::ReadFile("Z:\\proc\\sys\\kernel\\hostname");
    while (!linuxName.empty() && std::isspace(static_cast<unsigned char>(linuxName.back()))) linuxName.pop_back();
    EXPECT_EQ(*name, linuxName.substr(0, linuxName.find('.')));
  }
}

}  // namespace
}  // namespace base
