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
    std::vector<std::string> iqns;
  } cases[] = {
      {"iscsi://127.0.0.1:3261/iqn.2026-12.test:a", {"127.0.0.1:3261"}, {"iqn.2026-12.test:a"}},
      {"iscsi://storage.example/iqn.x", {"storage.example:3260"}, {"iqn.x"}},
      {"iscsi://[::1]:3262/iqn.y", {"[::1]:3262"}, {"iqn.y"}},
      {"iscsi://[fe80::1]/iqn.y", {"[fe80::1]:3260"}, {"iqn.y"}},
      {" iscsi://a/iqn.1, iscsi://b:1/iqn.2 ,iscsi://c/iqn.3 ", {"a:3260", "b:1", "c:3260"},
       {"iqn.1", "iqn.2", "iqn.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto targets = ParseIscsiTargets(c.text, error);
    ASSERT_TRUE(targets) << error;
    ASSERT_EQ(targets->size(), c.portals.size());
    for (std::size_t i = 0; i < targets->size(); ++i) {
      EXPECT_EQ((*targets)[i].Portal(), c.portals[i]);
      EXPECT_EQ((*targets)[i].iqn, c.iqns[i]);
      EXPECT_EQ((*targets)[i].Url(), "iscsi://" + c.portals[i] + "/" + c.iqns[i]);
    }
  }
}

TEST(IscsiUrlTest, RefusesWhatItCannotUseWithOneLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"iscsi://h", "names no target"},
      {"iscsi://h/", "names no target"},
      {"iscsi:///iqn.x", "names no host"},
      {"iscsi://h/iqn.x/1", "name the target only"},
      {"iscsi://h:0/iqn.x", "port must be a number from 1 to 65535"},
      {"iscsi://h:65536/iqn.x", "port must be a number from 1 to 65535"},
      {"iscsi://h:32a/iqn.x", "port must be a number from 1 to 65535"},
      {"iscsi://h:/iqn.x", "port must be a number from 1 to 65535"},
      {"iscsi://::1/iqn.x", "in brackets"},
      {"iscsi://[::1/iqn.x", "IPv6 address is written"},
      {"iscsi://a/iqn.1,http://b/iqn.2", "'http://b/iqn.2' is not an iscsi:// URL"},
      {" , ", "no iscsi:// URL given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseIscsiTargets(c.text, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(IscsiUrlTest, CredentialsInTheUrlAreRefusedWithoutRepeatingThem) {
  for (const char* text : {"iscsi://admin:hunter2@10.0.0.5:3260/iqn.z", "iscsi://admin:hunter2@10.0.0.5"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ParseIscsiTargets(text, error));
    EXPECT_NE(error.find("credentials do not belong in the URL iscsi://10.0.0.5"), std::string::npos) << error;
    EXPECT_NE(error.find("QVL_ISCSI_CHAP_USER and QVL_ISCSI_CHAP_SECRET, or QVL_ISCSI_CHAP_FILE"),
              std::string::npos);
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("admin"), std::string::npos) << error;
  }
}

// A wrong scheme or a bad port is refused by quoting the item: neither a
// user part nor a terminal's control bytes may come along.
TEST(IscsiUrlTest, OtherRefusalsQuoteTheItemWithoutItsUserPartOrControlBytes) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"http://admin:hunter2@10.0.0.5/iqn.z", "'http://10.0.0.5/iqn.z' is not an iscsi:// URL"},
      {"isci://admin:hunter2@h/iqn.z", "'isci://h/iqn.z' is not an iscsi:// URL"},
      {"iscsi://h\x1b]0;x\x07/iqn.z", "'iscsi://h\\x1b]0;x\\x07/iqn.z': the host must be a name or an address"},
      {"iscsi://bad!host/iqn.z", "the host must be a name or an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseIscsiTargets(c.text, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  }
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
