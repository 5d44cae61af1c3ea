// What the manager is told for each way a command can end on an iSCSI
// session, and the LUN list of REPORT LUNS.
#include <gtest/gtest.h>

#include "platform/aspi/iscsi_backend.h"
#include "platform/aspi/wnaspi32.h"

namespace qvl::aspi {
namespace {

IscsiReply Delivered(std::uint8_t status, std::vector<std::uint8_t> sense = {}) {
  IscsiReply reply;
  reply.transport = IscsiTransport::Delivered;
  reply.status = status;
  std::copy(sense.begin(), sense.end(), reply.sense.begin());
  reply.senseLength = static_cast<std::uint8_t>(sense.size());
  return reply;
}

IscsiReply Failed(IscsiTransport transport) {
  IscsiReply reply;
  reply.transport = transport;
  return reply;
}

TEST(IscsiOutcomeTest, StatusAndSenseAsTheManagerReportsThem) {
  // Fixed format: NOT READY, medium not present (3Ah/00h).
  const std::vector<std::uint8_t> fixed = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x00, 0, 0, 0, 0};
  // Descriptor format: ILLEGAL REQUEST, invalid field in CDB (24h/00h),
  // with a sense-key-specific descriptor pointing at CDB byte 2.
  const std::vector<std::uint8_t> descriptor = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 8,
                                                0x02, 0x06, 0, 0, 0xC0, 0x00, 0x02, 0};
  const struct {
    const char* name;
    IscsiReply reply;
    std::uint8_t srbStatus, haStat, targStat;
    std::vector<std::uint8_t> sense;
  } cases[] = {
      {"good", Delivered(0x00), SS_COMP, 0, 0, {}},
      {"condition met", Delivered(0x04), SS_COMP, 0, 0, {}},
      {"reserved status bit ignored", Delivered(0x01), SS_COMP, 0, 0, {}},
      {"check condition, fixed sense kept", Delivered(0x02, fixed), SS_ERR, 0, STATUS_CHKCOND, fixed},
      {"check condition, descriptor sense made fixed", Delivered(0x02, descriptor), SS_ERR, 0, STATUS_CHKCOND,
       {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0xC0, 0x00, 0x02}},
      {"busy", Delivered(0x08), SS_ERR, 0, STATUS_BUSY, {}},
      {"reservation conflict", Delivered(0x18), SS_ERR, 0, 0x18, {}},
      {"target unreachable", Failed(IscsiTransport::NoConnection), SS_ERR, HASTAT_SEL_TO, 0, {}},
      {"connection dropped", Failed(IscsiTransport::ConnectionLost), SS_ERR, HASTAT_BUS_FREE, 0, {}},
      {"bound ran out", Failed(IscsiTransport::TimedOut), SS_ERR, HASTAT_TIMEOUT, 0, {}},
      {"never sent", Failed(IscsiTransport::Refused), SS_INVALID_SRB, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScsiOutcome out;
    SetOutcome(c.reply, out);
    EXPECT_EQ(out.srbStatus, c.srbStatus);
    EXPECT_EQ(out.haStat, c.haStat);
    EXPECT_EQ(out.targStat, c.targStat);
    EXPECT_EQ(std::vector<std::uint8_t>(out.Sense().begin(), out.Sense().end()), c.sense);
  }
}

std::vector<std::uint8_t> LunList(std::uint32_t statedLength, const std::vector<std::array<std::uint8_t, 8>>& luns) {
  std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(statedLength >> 24),
                                    static_cast<std::uint8_t>(statedLength >> 16),
                                    static_cast<std::uint8_t>(statedLength >> 8),
                                    static_cast<std::uint8_t>(statedLength), 0, 0, 0, 0};
  for (const auto& lun : luns) data.insert(data.end(), lun.begin(), lun.end());
  return data;
}

TEST(ReportLunsTest, NumbersOnlyForSingleLevelLuns) {
  const auto data = LunList(48, {
                                    {0x00, 0x00, 0, 0, 0, 0, 0, 0},  // peripheral, LUN 0
                                    {0x00, 0x07, 0, 0, 0, 0, 0, 0},  // peripheral, LUN 7
                                    {0x40, 0x09, 0, 0, 0, 0, 0, 0},  // flat, LUN 9
                                    {0x41, 0x02, 0, 0, 0, 0, 0, 0},  // flat, LUN 258
                                    {0x01, 0x02, 0, 0, 0, 0, 0, 0},  // peripheral on bus 1
                                    {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0},  // two levels
                                });
  const auto luns = ParseReportLuns(data);
  ASSERT_EQ(luns.size(), 6u);
  const std::optional<std::uint16_t> numbers[] = {0, 7, 9, 258, std::nullopt, std::nullopt};
  const char* texts[] = {"0", "7", "9", "258", "0102-0000-0000-0000", "0003-0004-0000-0000"};
  for (std::size_t i = 0; i < luns.size(); ++i) {
    EXPECT_EQ(luns[i].number, numbers[i]) << i;
    EXPECT_EQ(luns[i].Text(), texts[i]) << i;
  }
}

TEST(ReportLunsTest, ReadsNoFurtherThanTheDataOrTheStatedLength) {
  const std::array<std::uint8_t, 8> lun1 = {0, 1, 0, 0, 0, 0, 0, 0};
  // More stated than sent (a reply cut by the allocation length).
  EXPECT_EQ(ParseReportLuns(LunList(800, {lun1, lun1})).size(), 2u);
  // Fewer stated than sent.
  EXPECT_EQ(ParseReportLuns(LunList(8, {lun1, lun1})).size(), 1u);
  // A partial entry is not an entry.
  auto partial = LunList(16, {lun1, lun1});
  partial.resize(partial.size() - 3);
  EXPECT_EQ(ParseReportLuns(partial).size(), 1u);
  EXPECT_TRUE(ParseReportLuns(std::vector<std::uint8_t>{0, 0, 0, 8}).empty());
}

}  // namespace
}  // namespace qvl::aspi
