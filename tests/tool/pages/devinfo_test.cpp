// The device information page for adapters and devices: the header text,
// every row's name and value, the columns, the refresh on activation and the
// node's picture where the page paints it.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/afxwin.h"
#include "resources/pictures.h"
#include "tool/pages/DevInfo.h"
#include "tool/pages/ModePages.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Starts from a value-initialised record, so every byte not set here is zero. The identifier copy
// stops one byte short of the field, which keeps a terminating zero. The unique bytes are copied
// up to the field's size, and extra bytes are dropped; an empty vector leaves them all zero.
AdapterRecord Adapter(const char* identifier, BYTE number, BYTE scsiId, std::vector<BYTE> unique) {
  AdapterRecord adapter{};
  adapter.kind = kAdapterRecordKind;
  adapter.adapterNumber = number;
  adapter.adapterScsiId = scsiId;
  std::strncpy(adapter.identifier, identifier, sizeof adapter.identifier - 1);
  if (!unique.empty()) std::memcpy(adapter.adapterUnique, unique.data(), std::min(unique.size(), sizeof adapter.adapterUnique));
  return adapter;
}

// Every device sits at target 3, LUN 1, with the same vendor, product and revision. The blanks
// padding vendor and product are kept, and the header expectations count them.
DeviceRecord Device(BYTE type, BYTE byte1, BYTE versions, BYTE capabilities) {
  DeviceRecord device{};
  device.kind = kDeviceRecordKind;
  device.deviceType = type;
  device.target = 3;
  device.lun = 1;
  std::strcpy(device.vendor, "ARDENT  ");
  std::strcpy(device.product, "AR-4300N        ");
  std::strcpy(device.revision, "0412");
  device.inquiryByte1 = byte1;
  device.versions = versions;
  device.capabilities = capabilities;
  return device;
}

// The page in a sheet of its own, beside a second page to switch to.
class DevInfoTest : public ::testing::Test {
 protected:
  // Kind and record are set before the sheet is created, so the page's first activation already
  // sees them. The record may be null; tests that pass null then fill the page through
  // RefreshPage.
  void Show(int kind, void* record) {
    page_.Construct(CDevInfo::IDD, IDS_DEVINFO);
    other_.Construct(CModePages::IDD, IDS_MODEPAGES);
    page_.m_nodeKind = kind;
    page_.m_pDevice = record;
    sheet_.AddPage(&page_);
    sheet_.AddPage(&other_);
    ASSERT_TRUE(sheet_.Create());
    ASSERT_EQ(sheet_.GetActivePage(), &page_);
  }

  // Column 0 holds the row's name and column 1 its value. Heading rows have an empty value.
  Rows ListRows() {
    Rows rows;
    for (int i = 0; i < page_.m_list.GetItemCount(); ++i) {
      rows.emplace_back(page_.m_list.GetItemText(i, 0).str(), page_.m_list.GetItemText(i, 1).str());
    }
    return rows;
  }

  // Only the value column, in row order, for tests that check what the bytes turn into.
  std::vector<std::string> Values() {
    std::vector<std::string> values;
    for (const auto& row : ListRows()) values.push_back(row.second);
    return values;
  }

  // The header is the multi-line text above the list, with lines separated by CR LF.
  std::string Header() {
    CString text;
    page_.m_header.GetWindowText(text);
    return text.str();
  }

  CDevInfo page_;
  CModePages other_;
  CPropertySheet sheet_{"Device"};
};

// The unique bytes are read little-endian. Bytes 0-1 give the alignment 0x0003, byte 2 bit 1
// (0x02) gives residual reporting "Yes", byte 3 gives 8 targets, and bytes 4-7 (00 00 01 00) give
// the transfer length 0x00010000. The header puts two blanks before the adapter number.
TEST_F(DevInfoTest, AnAdapterShowsItsIdentityAndTransferLimits) {
  AdapterRecord adapter = Adapter("KESTREL 1650", 2, 7, {0x03, 0x00, 0x02, 0x08, 0x00, 0x00, 0x01, 0x00});
  Show(kAdapterRecordKind, &adapter);
  EXPECT_EQ(Header(), "Identifier: KESTREL 1650\r\nHost Adapter ID:  2\r\nSCSI ID: 7");
  EXPECT_EQ(ListRows(), (Rows{{"Maximum transfer length", "0x00010000"},
                              {"Maximum number of targets", "8"},
                              {"Residual byte count reporting supported", "Yes"},
                              {"Alignment boundary", "0x0003"}}));
}

// In the second case, byte 2 is 0xFD: bit 1 is clear, so the answer is "No" even though the byte's
// other bits are set. In the first case, byte 2 is 0x01, which shows bit 0 is ignored.
TEST_F(DevInfoTest, AdapterValuesComeFromTheirBytes) {
  struct Case {
    std::vector<BYTE> unique;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases{
      {{0x03, 0x00, 0x01, 0x10, 0x00, 0x00, 0x01, 0x00}, {"0x00010000", "16", "No", "0x0003"}},
      {{0xFF, 0x01, 0xFD, 0xFF, 0x78, 0x56, 0x34, 0x12}, {"0x12345678", "255", "No", "0x01ff"}},
      {{0x00, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0x00}, {"0x00ffffff", "0", "Yes", "0x0000"}},
  };
  // The sheet is built once with no record. Each case then refills the same page in place through
  // RefreshPage.
  Show(kAdapterRecordKind, nullptr);
  for (const Case& c : cases) {
    AdapterRecord adapter = Adapter("X", 0, 7, c.unique);
    page_.RefreshPage(kAdapterRecordKind, &adapter);
    EXPECT_EQ(Values(), c.values);
  }
}

// Byte 1 at 0x80 sets bit 7, which reads as "Removeable". Versions 0x02 splits into ISO bits 7-6
// (0), ECMA bits 5-3 (0) and ANSI bits 2-0 (2). Capabilities 0x72 has 0x40 and 0x20 both set, and
// 32 bit wins. It also has Sync 0x10 and queueing 0x02.
TEST_F(DevInfoTest, ADeviceShowsItsIdentityStandardsAndCapabilities) {
  DeviceRecord device = Device(0, 0x80, 0x02, 0x72);
  Show(kDeviceRecordKind, &device);
  // The INQUIRY texts as stored, blanks kept.
  EXPECT_EQ(Header(), "ARDENT   AR-4300N        \r\nRevision: 0412\r\nSCSI ID: 3  LUN: 1");
  EXPECT_EQ(ListRows(), (Rows{{"Media type", "Removeable"},
                              {"Standards compliance", ""},
                              {"ISO version", " 0"},
                              {"ECMA version", " 0"},
                              {"ANSI version", " 2"},
                              {"Device Capabilities", ""},
                              {"Relative addressing mode", "No"},
                              {"Bus width", "32 bit"},
                              {"Synchronous data transfer", "Yes"},
                              {"Linked commands", "No"},
                              {"Tagged command queing", "Yes"},
                              {"Soft reset alternative", "No"}}));
}

// The command line names the rows without the string table; every name it
// prints reads as the page shows it.
TEST_F(DevInfoTest, TheCommandLineNamesEveryRowAsThePageDoes) {
  // The names come from the model's rows through InfoRowLabel, not from the page. Equal vectors
  // therefore prove the page and the model agree on both the names and their order.
  auto labels = [](const DeviceInfo& info) {
    std::vector<std::string> names;
    for (const auto& row : info.rows) names.emplace_back(InfoRowLabel(row.name));
    return names;
  };
  auto shown = [this] {
    std::vector<std::string> names;
    for (const auto& row : ListRows()) names.push_back(row.first);
    return names;
  };
  AdapterRecord adapter = Adapter("KESTREL 1650", 0, 7, {});
  DeviceRecord device = Device(0, 0, 0x02, 0);
  Show(kAdapterRecordKind, &adapter);
  EXPECT_EQ(shown(), labels(AdapterInfo(adapter)));
  // The same page switches from adapter rows to device rows. Rows from the previous record must
  // not remain.
  page_.RefreshPage(kDeviceRecordKind, &device);
  EXPECT_EQ(shown(), labels(DeviceInfoOf(device)));
}

// Worked example for versions 0xD3 (11 010 011): ISO 3, ECMA 2, ANSI 3. In capabilities, bit 7 is
// relative addressing, 0x40 or 0x20 set the bus width, 0x10 is Sync, 0x08 is Linked, 0x02 is
// queueing and 0x01 is soft reset.
TEST_F(DevInfoTest, DeviceValuesComeFromTheirBits) {
  struct Case {
    BYTE byte1, versions, capabilities;
    std::vector<std::string> values;
  };
  // Media, -, ISO, ECMA, ANSI, -, RelAdr, bus width, Sync, Linked, CmdQue, SftRe.
  const std::vector<Case> cases{
      {0x00, 0x02, 0x02, {"Fixed", "", " 0", " 0", " 2", "", "No", "8 bit", "No", "No", "Yes", "No"}},
      {0x7F, 0xD3, 0x01, {"Fixed", "", " 3", " 2", " 3", "", "No", "8 bit", "No", "No", "No", "Yes"}},
      {0x80, 0x00, 0x60, {"Removeable", "", " 0", " 0", " 0", "", "No", "32 bit", "No", "No", "No", "No"}},
      {0x80, 0x3F, 0x20, {"Removeable", "", " 0", " 7", " 7", "", "No", "16 bit", "No", "No", "No", "No"}},
      {0x00, 0x40, 0x88, {"Fixed", "", " 1", " 0", " 0", "", "Yes", "8 bit", "No", "Yes", "No", "No"}},
      // Bit 2 of the capabilities is not shown anywhere.
      {0x00, 0x02, 0x04, {"Fixed", "", " 0", " 0", " 2", "", "No", "8 bit", "No", "No", "No", "No"}},
  };
  Show(kDeviceRecordKind, nullptr);
  for (const Case& c : cases) {
    DeviceRecord device = Device(0, c.byte1, c.versions, c.capabilities);
    page_.RefreshPage(kDeviceRecordKind, &device);
    // On failure, the three input bytes are printed in hex, so the failing case can be identified.
    EXPECT_EQ(Values(), c.values) << std::hex << int{c.byte1} << " " << int{c.versions} << " " << int{c.capabilities};
  }
}

// Both column headings are empty, so the list reads as plain name/value pairs.
TEST_F(DevInfoTest, TwoUntitledColumnsWideEnoughForEveryRowName) {
  DeviceRecord device = Device(0, 0, 0x02, 0);
  Show(kDeviceRecordKind, &device);
  ASSERT_EQ(page_.m_list.GetColumnCount(), 2);
  EXPECT_EQ(page_.m_list.GetColumnHeading(0), "");
  EXPECT_EQ(page_.m_list.GetColumnHeading(1), "");
  // 200 pixels of the 6-pixel font the page was laid out with, and 110.
  CRect unit(0, 0, 4, 8);
  // Four horizontal dialog units map to the average character width in pixels. Scaling 200 by that
  // width over 6 gives the first column's expected width. For example, a width of 7 gives
  // MulDiv(200, 7, 6) = 233.
  page_.MapDialogRect(&unit);
  EXPECT_EQ(page_.m_list.GetColumnWidth(0), MulDiv(200, unit.Width(), 6));
  EXPECT_EQ(page_.m_list.GetColumnWidth(1), 110);

  CString group;
  page_.GetDlgItemText(IDC_DEVINFO_DEVICE_GROUP, group);
  EXPECT_EQ(group, "Device");
  page_.GetDlgItemText(IDC_DEVINFO_INFO_GROUP, group);
  EXPECT_EQ(group, "Information");

  // No name is cut off, the adapter's longest among them, and the columns
  // need no sideways scrolling.
  auto* list = dynamic_cast<QTreeWidget*>(page_.m_list.GetSafeHwnd());
  ASSERT_NE(list, nullptr);
  // The two column widths added together must fit in the visible viewport.
  EXPECT_LE(page_.m_list.GetColumnWidth(0) + page_.m_list.GetColumnWidth(1), list->viewport()->width());
  AdapterRecord adapter = Adapter("X", 0, 7, {});
  // The record's first byte is passed as its kind. This relies on the kind being stored first in
  // both the adapter and the device record.
  for (void* record : {static_cast<void*>(&device), static_cast<void*>(&adapter)}) {
    page_.RefreshPage(*static_cast<BYTE*>(record), record);
    for (const auto& row : ListRows()) {
      // Eight pixels are allowed beyond the text's advance width for the cell's margins.
      EXPECT_LE(list->fontMetrics().horizontalAdvance(QString::fromStdString(row.first)) + 8,
                page_.m_list.GetColumnWidth(0))
          << row.first;
    }
  }
}

// The record is changed while the other page is active. Only a rebuild on reactivation can make
// the new values appear.
TEST_F(DevInfoTest, EveryActivationRebuildsTheRowsFromTheRecord) {
  DeviceRecord device = Device(0, 0x00, 0x02, 0x00);
  Show(kDeviceRecordKind, &device);
  ASSERT_EQ(Values()[0], "Fixed");

  ASSERT_TRUE(sheet_.SetActivePage(&other_));
  device.inquiryByte1 = 0x80;
  device.capabilities = 0x40;
  ASSERT_TRUE(sheet_.SetActivePage(&page_));
  // Twelve rows are expected: two heading rows plus ten value rows, with the bus width at index 7.
  EXPECT_EQ(ListRows().size(), 12u);
  EXPECT_EQ(Values()[0], "Removeable");
  EXPECT_EQ(Values()[7], "32 bit");

  // A node of no kind this page knows: no rows, the header stays.
  const std::string header = Header();
  // Kind 0 matches neither record kind. The list is emptied, but the header keeps the previous
  // device's text.
  page_.RefreshPage(0, nullptr);
  EXPECT_TRUE(ListRows().empty());
  EXPECT_EQ(Header(), header);
}

// The picture is chosen by kind and by the device's removable class. Device type 12 has no picture
// of its own and falls back to the generic SCSI one.
TEST_F(DevInfoTest, ThePictureSitsInsideTheDeviceGroup) {
  AdapterRecord adapter = Adapter("KESTREL 1650", 0, 7, {});
  DeviceRecord zip = Device(0, 0x80, 0x02, 0);
  zip.removableClass = kRemovableZip;
  DeviceRecord unknownType = Device(12, 0, 0x02, 0);
  struct Case {
    int kind;
    void* record;
    UINT picture;
  };
  const std::vector<Case> cases{
      {kAdapterRecordKind, &adapter, IDB_ADAPTER},
      {kDeviceRecordKind, &zip, IDB_ZIP},
      {kDeviceRecordKind, &unknownType, IDB_SCSI},
  };
  Show(kAdapterRecordKind, &adapter);
  CRect page, group;
  page_.GetWindowRect(&page);
  page_.GetDlgItem(IDC_DEVINFO_DEVICE_GROUP)->GetWindowRect(&group);
  // The picture is expected 15 pixels right of and below the device group's top-left corner,
  // measured in page coordinates.
  const QPoint at(group.left - page.left + 15, group.top - page.top + 15);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    page_.m_nodeKind = c.kind;
    page_.m_pDevice = c.record;
    page_.RefreshPage(c.kind, c.record);
    // Both images are converted to RGB32, so pixel values compare equal regardless of the format
    // each source produced.
    const QImage shown = page_.GetSafeHwnd()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = shown.pixel(2, 2);
    const QImage picture = qvl::res::RenderBitmap(c.picture).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picture.isNull());
    int mismatches = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        // Pure blue in the bitmap is transparent and should show the page background, which is
        // sampled near the page's corner.
        const QRgb expected = picture.pixel(x, y) == qRgb(0, 0, 255) ? background : picture.pixel(x, y);
        if (shown.pixel(at.x() + x, at.y() + y) != expected) ++mismatches;
      }
    }
    // A single differing pixel fails the case, so the position and transparency must both be
    // exact.
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
