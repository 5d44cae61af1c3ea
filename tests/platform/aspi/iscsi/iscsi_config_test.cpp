// The iscsi:// URLs QVL_ASPI takes and where the CHAP account comes from.
#include "platform/aspi/iscsi_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tgt_fixture.h"

namespace qvl::aspi {
namespace {

TEST(IscsiUrlTest, AcceptsOneOrSeveralTargets) {
  const struct {
    const char* text;
    std::vector<std::string> portals;
    std::vector<std::string> names;
  } cases[] = {
      {"iscsi://127.0.0.1:3261/iqn.2026-12.test:a", {"127.0.0.1:3261"}, {"iqn.2026-12.test:a"}},
      {"iscsi://storage.example/iqn.2001-04.com.example", {"storage.example:3260"}, {"iqn.2001-04.com.example"}},
      {"ISCSI://[::1]:3262/eui.02004567A425678D", {"[::1]:3262"}, {"eui.02004567A425678D"}},
      {"iscsi://[fe80::1]/naa.52004567BA64678D", {"[fe80::1]:3260"}, {"naa.52004567BA64678D"}},
      {"iscsi://h/naa.62004567BA64678D0123456789ABCDEF", {"h:3260"}, {"naa.62004567BA64678D0123456789ABCDEF"}},
      {" iscsi://a/iqn.2026-01.a:1, iscsi://b:1/iqn.2026-02.b ,iscsi://c/iqn.2026-03.c.d:x:y ",
       {"a:3260", "b:1", "c:3260"},
       {"iqn.2026-01.a:1", "iqn.2026-02.b", "iqn.2026-03.c.d:x:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto targets = ParseIscsiTargets(c.text, error);
    ASSERT_TRUE(targets) << error;
    ASSERT_EQ(targets->size(), c.portals.size());
    for (std::size_t i = 0; i < c.portals.size(); ++i) {
      EXPECT_EQ((*targets)[i].Portal(), c.portals[i]);
      EXPECT_EQ((*targets)[i].iqn, c.names[i]);
      EXPECT_EQ((*targets)[i].Url(), "iscsi://" + c.portals[i] + "/" + c.names[i]);
    }
  }
}

// Every refusal is one line naming the item by its place; it repeats a host
// only once that host has passed its check, and never a port or a name.
TEST(IscsiUrlTest, RefusesWhatItCannotUseWithOneLine) {
  const struct {
    const char* text;
    std::string says;
  } cases[] = {
      {"iscsi://h", "the iscsi:// URL (iscsi://h) names no target"},
      {"iscsi://h/", "the iscsi:// URL (iscsi://h) names no target"},
      {"iscsi:///iqn.2026-12.x", "the iscsi:// URL names no host"},
      {"iscsi://h/iqn.2026-12.x/1", "(iscsi://h): name the target only"},
      {"iscsi://h:0/iqn.2026-12.x", "(iscsi://h): the port must be a number from 1 to 65535"},
      {"iscsi://h:65536/iqn.2026-12.x", "the port must be a number from 1 to 65535"},
      {"iscsi://h:32a/iqn.2026-12.x", "the port must be a number from 1 to 65535"},
      {"iscsi://h:/iqn.2026-12.x", "the port must be a number from 1 to 65535"},
      {"iscsi://::1/iqn.2026-12.x", "in brackets"},
      {"iscsi://[::1/iqn.2026-12.x", "IPv6 address is written"},
      {"iscsi://a/iqn.2026-12.a,http://b/iqn.2026-12.b", "iscsi:// URL 2 does not start with iscsi://"},
      {"iscsi://bad!host/iqn.2026-12.x", "the host must be a name or an address"},
      {"iscsi://h\x1b]0;x\x07/iqn.2026-12.x", "the iscsi:// URL: the host must be a name or an address"},
      {" , ", "no iscsi:// URL given"},
      // Target names: the three forms and nothing else.
      {"iscsi://h/iqn.x", "(iscsi://h): the target name is not an iSCSI name"},
      {"iscsi://h/iqn.2026-13.x", "not an iSCSI name"},
      {"iscsi://h/iqn.2026-12.", "not an iSCSI name"},
      {"iscsi://h/iqn.2026-12..x", "not an iSCSI name"},
      {"iscsi://h/eui.0123", "not an iSCSI name"},
      {"iscsi://h/naa.0123456789ABCDEF0", "not an iSCSI name"},
      {"iscsi://h/target0", "not an iSCSI name"},
      {"iscsi://h/iqn.2026-12.x:a;b", "not an iSCSI name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseIscsiTargets(c.text, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  }
}

// A secret in any place of a URL, with or without an '@', never reaches the
// message; an '@' anywhere is refused before anything else is read.
TEST(IscsiUrlTest, ASecretAnywhereInTheUrlIsNeverRepeated) {
  const char* secret = "Zq9secret4242x";
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"iscsi://lab:Zq9secret4242x@127.0.0.1:3275/iqn.2026-12.a:b", "holds an '@': credentials do not belong"},
      {"iscsi://lab:Zq9/secret4242x@127.0.0.1:3275/iqn.2026-12.a:b", "holds an '@'"},
      {"iscsi://localhost:3275/Zq9secret4242x@127.0.0.1", "holds an '@'"},
      {"iscsi://localhost:3275/iqn.2026-12.a:b@Zq9secret4242x", "holds an '@'"},
      {"http://lab:Zq9secret4242x@h/iqn.2026-12.a", "holds an '@'"},
      {"iscsi://a/iqn.2026-12.a,iscsi://u:Zq9secret4242x@b/iqn.2026-12.b", "iscsi:// URL 2 holds an '@'"},
      // Without an '@', "user:password" reads as a host and a port.
      {"iscsi://lab:Zq9secret4242x/iqn.2026-12.a", "(iscsi://lab): the port must be a number"},
      {"isci://lab:Zq9secret4242x/iqn.2026-12.a", "does not start with iscsi://"},
      {"iscsi://h/Zq9secret4242x", "(iscsi://h): the target name is not an iSCSI name"},
      {"iscsi://Zq9secret4242x!/iqn.2026-12.a", "the host must be a name or an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseIscsiTargets(c.text, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
    EXPECT_EQ(error.find("lab:"), std::string::npos) << error;
  }
  std::string error;
  ASSERT_FALSE(ParseIscsiTargets("iscsi://u:p@h/iqn.2026-12.a", error));
  EXPECT_NE(error.find("QVL_ISCSI_CHAP_USER and QVL_ISCSI_CHAP_SECRET, or QVL_ISCSI_CHAP_FILE"), std::string::npos)
      << error;
}

class ChapAccountTest : public ::testing::Test {
 protected:
  std::string File(const std::string& text, mode_t mode) {
    const std::string path = dir_.File("chap" + std::to_string(files_++));
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Looks `variables` up instead of the process environment.
  bool Load(const std::map<std::string, std::string>& variables, std::optional<ChapAccount>& account,
            std::string& error) {
    return LoadChapAccount(
        [&](const char* name) -> const char* {
          const auto it = variables.find(name);
          return it == variables.end() ? nullptr : it->second.c_str();
        },
        account, error);
  }

  test::ScratchDir dir_;
  int files_ = 0;
};

TEST_F(ChapAccountTest, ComesFromTheEnvironmentOrAnOwnerOnlyFile) {
  const std::string good = File("# the lab target\nuser = lab-user\n  secret=lab secret 42  \n", 0600);
  const std::string readOnly = File("user=u\nsecret=s\n", 0400);
  const struct {
    std::map<std::string, std::string> variables;
    std::optional<std::pair<std::string, std::string>> account;
  } cases[] = {
      {{}, std::nullopt},
      {{{"QVL_ISCSI_CHAP_USER", "env-user"}, {"QVL_ISCSI_CHAP_SECRET", "env-secret"}},
       std::pair{"env-user", "env-secret"}},
      {{{"QVL_ISCSI_CHAP_FILE", good}}, std::pair{"lab-user", "lab secret 42"}},
      {{{"QVL_ISCSI_CHAP_FILE", readOnly}}, std::pair{"u", "s"}},
  };
  for (const auto& c : cases) {
    std::optional<ChapAccount> account;
    std::string error;
    ASSERT_TRUE(Load(c.variables, account, error)) << error;
    ASSERT_EQ(account.has_value(), c.account.has_value());
    if (account) {
      EXPECT_EQ(account->user, c.account->first);
      EXPECT_EQ(account->secret, c.account->second);
    }
  }
}

TEST_F(ChapAccountTest, RefusesAnUnsafeOrIncompleteSourceWithoutShowingTheSecret) {
  const std::string secret = "TOPSECRET-9";
  const std::string open = File("user = u\nsecret = " + secret + "\n", 0644);
  const std::string groupOnly = File("user = u\nsecret = " + secret + "\n", 0640);
  const std::string noSecret = File("user = u\n", 0600);
  const std::string stray = File("user = u\n" + secret + "\n", 0600);
  const std::string unknownKey = File("user = u\npassword = " + secret + "\n", 0600);
  const struct {
    std::map<std::string, std::string> variables;
    std::string says;
  } cases[] = {
      {{{"QVL_ISCSI_CHAP_FILE", open}}, "QVL_ISCSI_CHAP_FILE " + open +
                                            " is refused: group or others may access it (mode 0644); chmod 600 it"},
      {{{"QVL_ISCSI_CHAP_FILE", groupOnly}}, "(mode 0640)"},
      {{{"QVL_ISCSI_CHAP_FILE", noSecret}}, "needs both a 'user = NAME' and a 'secret = SECRET' line"},
      {{{"QVL_ISCSI_CHAP_FILE", stray}}, "line 2: expected 'user = NAME' or 'secret = SECRET'"},
      {{{"QVL_ISCSI_CHAP_FILE", unknownKey}}, "line 2: expected"},
      {{{"QVL_ISCSI_CHAP_FILE", dir_.File("absent")}}, "cannot be opened"},
      {{{"QVL_ISCSI_CHAP_FILE", dir_.path()}}, "is not a regular file"},
      {{{"QVL_ISCSI_CHAP_USER", "u"}}, "go together"},
      {{{"QVL_ISCSI_CHAP_SECRET", secret}}, "go together"},
      {{{"QVL_ISCSI_CHAP_USER", "u"}, {"QVL_ISCSI_CHAP_SECRET", ""}}, "go together"},
      {{{"QVL_ISCSI_CHAP_USER", "u"}, {"QVL_ISCSI_CHAP_SECRET", secret}, {"QVL_ISCSI_CHAP_FILE", noSecret}},
       "set only one of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::optional<ChapAccount> account;
    std::string error;
    EXPECT_FALSE(Load(c.variables, account, error));
    EXPECT_FALSE(account);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qvl::aspi
