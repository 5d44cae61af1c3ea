/*
 * Shows a disk's read and write cache states and lets the user choose them for the next start.
 * RefreshPage takes the current states from the DeviceRecord. It then reads the caching mode page
 * with the changeable, default and saved page controls to enable each box and fill its columns. A
 * click changes the record's state, relabels that Current column "On Next Boot" and writes both
 * states through WriteCacheSettings.
 */
#include "tool/pages/RwCache.h"

#include "settings/tool_store.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/scsi/UnitSequences.h"

namespace {

// MODE SENSE page control values; current values are not read here because the record holds them.
constexpr std::uint8_t kChangeableValues = 1;
constexpr std::uint8_t kDefaultValues = 2;
constexpr std::uint8_t kSavedValues = 3;

// Caching page byte 2, reply byte 6 behind the header.
constexpr int kFlagsByte = 6;
// Bit 0 (RCD) and bit 2 (WCE) of the flags byte; the same masks test the changeable, default and
// saved replies.
constexpr std::uint8_t kRcd = 0x01;
constexpr std::uint8_t kWce = 0x04;

// Text for the Current, Default and Power Up columns.
const char* EnabledText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

}  // namespace

BEGIN_MESSAGE_MAP(CRwCache, CPropertyPage)
  ON_BN_CLICKED(IDC_RWCACHE_READ_ENABLE, &CRwCache::OnReadCacheClicked)
  ON_BN_CLICKED(IDC_RWCACHE_WRITE_ENABLE, &CRwCache::OnWriteCacheClicked)
END_MESSAGE_MAP()

CRwCache::CRwCache() = default;

CRwCache::~CRwCache() = default;

void CRwCache::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_RWCACHE_HEADER, m_header);
  DDX_Control(pDX, IDC_RWCACHE_INFO, m_info);
  DDX_Control(pDX, IDC_RWCACHE_READ_ENABLE, m_readEnable);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_ENABLE, m_writeEnable);
  DDX_Control(pDX, IDC_RWCACHE_READ_CURRENT, m_readCurrent);
  DDX_Control(pDX, IDC_RWCACHE_READ_DEFAULT, m_readDefault);
  DDX_Control(pDX, IDC_RWCACHE_READ_SAVED, m_readSaved);
  DDX_Control(pDX, IDC_RWCACHE_READ_CHANGEABLE, m_readChangeable);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_CURRENT, m_writeCurrent);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_DEFAULT, m_writeDefault);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_SAVED, m_writeSaved);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_CHANGEABLE, m_writeChangeable);
  DDX_Control(pDX, IDC_RWCACHE_READ_CURRENT_LABEL, m_readCurrentLabel);
  DDX_Control(pDX, IDC_RWCACHE_READ_DEFAULT_LABEL, m_readDefaultLabel);
  DDX_Control(pDX, IDC_RWCACHE_READ_SAVED_LABEL, m_readSavedLabel);
  DDX_Control(pDX, IDC_RWCACHE_READ_CHANGEABLE_LABEL, m_readChangeableLabel);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_CURRENT_LABEL, m_writeCurrentLabel);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_DEFAULT_LABEL, m_writeDefaultLabel);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_SAVED_LABEL, m_writeSavedLabel);
  DDX_Control(pDX, IDC_RWCACHE_WRITE_CHANGEABLE_LABEL, m_writeChangeableLabel);
}

BOOL CRwCache::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_RWCACHE_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_RWCACHE_INFO_GROUP, "Information");
  m_readEnable.SetWindowText("Read Cache Enable");
  m_writeEnable.SetWindowText("Write Cache Enable");
  m_readCurrentLabel.SetWindowText("Current");
  m_readDefaultLabel.SetWindowText("Default");
  // The saved values are labelled Power Up because a disk loads its saved values when it starts.
  m_readSavedLabel.SetWindowText("Power Up");
  m_readChangeableLabel.SetWindowText("Changeable");
  m_writeCurrentLabel.SetWindowText("Current");
  m_writeDefaultLabel.SetWindowText("Default");
  m_writeSavedLabel.SetWindowText("Power Up");
  m_writeChangeableLabel.SetWindowText("Changeable");
  return TRUE;
}

BOOL CRwCache::OnSetActive() {
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CRwCache::RefreshPage(int nodeKind, void* record) {
  // The node is stored before the check below, so OnPaint draws the picture even for a node that
  // is not a device.
  m_nodeKind = nodeKind;
  m_pDevice = record;
  Invalidate(TRUE);
  auto* device = static_cast<DeviceRecord*>(record);
  if (nodeKind != kDeviceRecordKind || device == nullptr) return;

  m_header.SetWindowText(DeviceHeaderText(*device).c_str());

  // The page is disabled only when both states are kCacheNotRead; one state read is enough to show
  // it.
  if (device->writeCacheState == kCacheNotRead && device->readCacheState == kCacheNotRead) {
    // Nothing was read at the scan: nothing to show and nothing to choose.
    m_info.SetWindowText("This device does not provide Read/Write Cache support.");
    m_readEnable.SetCheck(BST_UNCHECKED);
    m_readEnable.EnableWindow(FALSE);
    m_readCurrentLabel.EnableWindow(FALSE);
    m_readDefaultLabel.EnableWindow(FALSE);
    m_readSavedLabel.EnableWindow(FALSE);
    m_readChangeableLabel.EnableWindow(FALSE);
    m_writeEnable.SetCheck(BST_UNCHECKED);
    m_writeEnable.EnableWindow(FALSE);
    m_writeCurrentLabel.EnableWindow(FALSE);
    m_writeDefaultLabel.EnableWindow(FALSE);
    m_writeSavedLabel.EnableWindow(FALSE);
    m_writeChangeableLabel.EnableWindow(FALSE);
    return;
  }

  m_info.SetWindowText(
      "When supported, enabling the Read or Write Cache can result in improved performance of this "
      "device.\r\n\r\nChanges will take effect when the computer is restarted.");

  // One buffer serves all three reads; a read that fails leaves its controls as they were.
  std::uint8_t reply[kCachingReplySize] = {};
  CommandStatus status{};

  // A set bit in the changeable mask means the user may choose that cache.
  if (ReadCachingPage(device, kChangeableValues, reply, &status)) {
    // Example: changeable flags 0x05 allow both boxes, 0x04 allows only the write cache, and 0x00
    // disables both.
    const bool readChangeable = reply[kFlagsByte] & kRcd;
    const bool writeChangeable = reply[kFlagsByte] & kWce;
    m_readEnable.EnableWindow(readChangeable);
    m_readChangeable.SetWindowText(readChangeable ? "Yes" : "No");
    m_writeEnable.EnableWindow(writeChangeable);
    m_writeChangeable.SetWindowText(writeChangeable ? "Yes" : "No");
  }

  // The state the tool holds: read at the scan, or chosen here since.
  const bool readEnabled = device->readCacheState == kReadCacheEnabled;
  // Each box and its Current text show the record's state as Enabled only for the matching enabled
  // constant.
  const bool writeEnabled = device->writeCacheState == kWriteCacheEnabled;
  m_readEnable.SetCheck(readEnabled ? BST_CHECKED : BST_UNCHECKED);
  m_readCurrent.SetWindowText(EnabledText(readEnabled));
  m_writeEnable.SetCheck(writeEnabled ? BST_CHECKED : BST_UNCHECKED);
  m_writeCurrent.SetWindowText(EnabledText(writeEnabled));

  // RCD is a disable bit: set means the read cache is off.
  if (ReadCachingPage(device, kDefaultValues, reply, &status)) {
    // Example: default flags 0x01 show both caches Disabled; 0x04 shows both Enabled.
    m_readDefault.SetWindowText(EnabledText(!(reply[kFlagsByte] & kRcd)));
    // The masked byte converts to bool, so 0x04 reads as true.
    m_writeDefault.SetWindowText(EnabledText(reply[kFlagsByte] & kWce));
  }
  // If the saved values cannot be read, the Power Up column keeps its earlier text.
  if (ReadCachingPage(device, kSavedValues, reply, &status)) {
    m_readSaved.SetWindowText(EnabledText(!(reply[kFlagsByte] & kRcd)));
    m_writeSaved.SetWindowText(EnabledText(reply[kFlagsByte] & kWce));
  }
}

void CRwCache::OnReadCacheClicked() {
  auto* device = static_cast<DeviceRecord*>(m_pDevice);
  if (device == nullptr) return;
  // The state comes from the box after the click, not from the record.
  const bool enabled = IsDlgButtonChecked(IDC_RWCACHE_READ_ENABLE) == BST_CHECKED;
  // The record is changed in place, so a later RefreshPage checks the box from this choice.
  device->readCacheState = enabled ? kReadCacheEnabled : kReadCacheDisabled;
  m_readCurrent.SetWindowText(EnabledText(enabled));
  // The label stays "On Next Boot" until the window is created again, since RefreshPage does not
  // set it.
  m_readCurrentLabel.SetWindowText("On Next Boot");
  // Both values go to the store, whichever box was clicked.
  WriteCacheSettings(device);
}

void CRwCache::OnWriteCacheClicked() {
  auto* device = static_cast<DeviceRecord*>(m_pDevice);
  if (device == nullptr) return;
  const bool enabled = IsDlgButtonChecked(IDC_RWCACHE_WRITE_ENABLE) == BST_CHECKED;
  // Same steps as for the read cache, applied to the write state.
  device->writeCacheState = enabled ? kWriteCacheEnabled : kWriteCacheDisabled;
  m_writeCurrent.SetWindowText(EnabledText(enabled));
  m_writeCurrentLabel.SetWindowText("On Next Boot");
  WriteCacheSettings(device);
}

void CRwCache::OnPaint() {
  CPaintDC dc(this);
  // Draws the device picture from the node stored by RefreshPage.
  DrawDevicePictureInGroup(this, &dc, IDC_RWCACHE_DEVICE_GROUP, m_nodeKind, m_pDevice);
}
