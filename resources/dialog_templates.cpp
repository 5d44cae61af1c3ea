/*
 * Holds the tool's dialogs as constant data. A few shared style masks make up the controls'
 * styles, and one array per dialog lists its controls with number, kind, position, size, styles
 * and caption. One table then ties each dialog number to its frame styles, caption, font and
 * control list. FindDialogTemplate searches that table linearly by number, and AllDialogTemplates
 * hands it out whole.
 */
#include "resources/dialog_templates.h"

#include <algorithm>
#include <array>

#include "platform/ui/window_styles.h"
#include "resources/resource.h"

namespace qvl::res {
namespace {

using K = ControlKind;

// Base of every control template below: a child of its dialog, visible once the dialog is. Each of
// the other control masks adds to it.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// Property-page frame. Unlike kChild it carries no WS_VISIBLE, so a page is not shown on creation.
// DS_SETFONT makes the template's font name and point size apply.
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_SETFONT | DS_3DLOOK;
// Group boxes only frame other controls, so they get no tab stop.
constexpr DWORD kGroup = kChild | BS_GROUPBOX;
// Used for the device headers and info blocks. Read-only, so the user cannot change the text.
// Multi-line without ES_AUTOHSCROLL, so long text wraps inside the box.
constexpr DWORD kHeaderEdit = kChild | ES_MULTILINE | ES_READONLY;  // no border
// Single read-only values. ES_AUTOHSCROLL lets text wider than the box scroll rather than wrap.
// The border sets these off from the borderless header edits.
constexpr DWORD kValueEdit = kChild | ES_AUTOHSCROLL | ES_READONLY | WS_BORDER;
// BS_AUTOCHECKBOX toggles its own check state on a click. WS_TABSTOP lets the keyboard reach it.
constexpr DWORD kCheck = kChild | BS_AUTOCHECKBOX | WS_TABSTOP;
constexpr DWORD kPush = kChild | BS_PUSHBUTTON | WS_TABSTOP;
// Left-aligned static text, with no tab stop.
constexpr DWORD kLabel = kChild | SS_LEFT;
// Report view with column headers. LVS_NOSORTHEADER keeps the headers from acting as sort buttons.
constexpr DWORD kReport = kChild | LVS_REPORT | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP;

// Captions that initialisation replaces are left as the editor's
// placeholders, so a missing replacement shows.

constexpr std::array<ControlTemplate, 3> kAbout{{
    {IDC_STATIC, K::Icon, 11, 10, 20, 20, kChild | SS_ICON, 0, "187"},
    {IDC_STATIC, K::Static, 40, 16, 150, 8, kLabel, 0, "Quorvel SCSI Tools Version 1.10.00"},
    {IDOK, K::PushButton, 196, 8, 32, 14, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, "OK"},
}};

// Main window: three push-like radio buttons act as a view switch. WS_GROUP on the first starts
// their group, and WS_GROUP on the tree starts the next one, so arrow keys move among the three
// buttons only.
constexpr std::array<ControlTemplate, 4> kMain{{
    {IDC_VIEW_INFORMATION, K::RadioButton, 6, 7, 120, 17,
     kChild | BS_AUTORADIOBUTTON | BS_PUSHLIKE | WS_GROUP | WS_TABSTOP, 0, "Radio1"},
    {IDC_VIEW_POWER, K::RadioButton, 6, 30, 120, 17, kChild | BS_AUTORADIOBUTTON | BS_PUSHLIKE, 0, "Radio2"},
    {IDC_VIEW_RWCACHE, K::RadioButton, 6, 54, 120, 17, kChild | BS_AUTORADIOBUTTON | BS_PUSHLIKE, 0, "Radio3"},
    {IDC_DEVICE_TREE, K::TreeView, 6, 88, 120, 144,
     kChild | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS |
         WS_BORDER | WS_GROUP | WS_TABSTOP,
     0, "Tree1"},
}};

// Device information page. The header edit spans x 98 to 224, inside the device group box (8 to
// 246). The report list spans 18 to 234 inside the info group.
constexpr std::array<ControlTemplate, 4> kDevInfo{{
    {IDC_DEVINFO_DEVICE_GROUP, K::GroupBox, 8, 6, 238, 42, kGroup, 0, "Static"},
    {IDC_DEVINFO_HEADER, K::Edit, 98, 17, 126, 24, kHeaderEdit, 0, ""},
    {IDC_DEVINFO_INFO_GROUP, K::GroupBox, 8, 59, 238, 133, kGroup, 0, "Static"},
    {IDC_DEVINFO_LIST, K::ListView, 18, 72, 216, 111, kReport, 0, "List1"},
}};

// Cache page: two columns of four label/value rows, read at x 15/78 and write at x 138/201. Each
// value edit sits 3 units above its label (135 against 138) and rows are 15 apart. Labels "AA" to
// "DD" repeat across both columns.
constexpr std::array<ControlTemplate, 22> kRwCache{{
    {IDC_RWCACHE_DEVICE_GROUP, K::GroupBox, 8, 6, 238, 43, kGroup, 0, "Static"},
    {IDC_RWCACHE_HEADER, K::Edit, 97, 18, 128, 26, kHeaderEdit, 0, ""},
    {IDC_RWCACHE_INFO_GROUP, K::GroupBox, 7, 57, 240, 57, kGroup, 0, "Static"},
    {IDC_RWCACHE_INFO, K::Edit, 13, 69, 228, 42, kHeaderEdit, 0, ""},
    {IDC_RWCACHE_READ_ENABLE, K::CheckBox, 9, 120, 111, 10, kCheck, 0, "Check1"},
    {IDC_RWCACHE_WRITE_ENABLE, K::CheckBox, 135, 120, 110, 10, kCheck, 0, "Check2"},
    {IDC_RWCACHE_READ_CURRENT_LABEL, K::Static, 15, 138, 50, 8, kLabel, 0, "AA"},
    {IDC_RWCACHE_READ_CURRENT, K::Edit, 78, 135, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_READ_DEFAULT_LABEL, K::Static, 15, 153, 50, 8, kLabel, 0, "BB"},
    {IDC_RWCACHE_READ_DEFAULT, K::Edit, 78, 150, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_READ_SAVED_LABEL, K::Static, 15, 168, 50, 8, kLabel, 0, "CC"},
    {IDC_RWCACHE_READ_SAVED, K::Edit, 78, 165, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_READ_CHANGEABLE_LABEL, K::Static, 15, 183, 50, 8, kLabel, 0, "DD"},
    {IDC_RWCACHE_READ_CHANGEABLE, K::Edit, 78, 180, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_WRITE_CURRENT_LABEL, K::Static, 138, 138, 50, 8, kLabel, 0, "AA"},
    {IDC_RWCACHE_WRITE_CURRENT, K::Edit, 201, 135, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_WRITE_DEFAULT_LABEL, K::Static, 138, 153, 50, 8, kLabel, 0, "BB"},
    {IDC_RWCACHE_WRITE_DEFAULT, K::Edit, 201, 150, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_WRITE_SAVED_LABEL, K::Static, 138, 168, 50, 8, kLabel, 0, "CC"},
    {IDC_RWCACHE_WRITE_SAVED, K::Edit, 201, 165, 47, 12, kValueEdit, 0, ""},
    {IDC_RWCACHE_WRITE_CHANGEABLE_LABEL, K::Static, 138, 183, 50, 8, kLabel, 0, "DD"},
    {IDC_RWCACHE_WRITE_CHANGEABLE, K::Edit, 201, 180, 47, 12, kValueEdit, 0, ""},
}};

// Mode pages page. Unlike the main tree, this tree has no expand buttons or root lines. WS_GROUP
// on the first of the three radio buttons makes them one group, so checking one clears the other
// two.
constexpr std::array<ControlTemplate, 7> kModePages{{
    {IDC_MODEPAGES_DEVICE_GROUP, K::GroupBox, 7, 7, 239, 42, kGroup, 0, "Static"},
    {IDC_MODEPAGES_HEADER, K::Edit, 97, 17, 131, 24, kHeaderEdit, 0, ""},
    {IDC_MODEPAGES_TREE, K::TreeView, 7, 61, 82, 112,
     kChild | TVS_HASLINES | TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, "Tree1"},
    {IDC_MODEPAGES_LIST, K::ListView, 101, 61, 145, 112, kReport, 0, "List1"},
    {IDC_MODEPAGES_CURRENT, K::RadioButton, 17, 180, 65, 10,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, "Radio1"},
    {IDC_MODEPAGES_DEFAULT, K::RadioButton, 106, 180, 65, 10, kChild | BS_AUTORADIOBUTTON, 0, "Radio2"},
    {IDC_MODEPAGES_SAVED, K::RadioButton, 185, 180, 65, 10, kChild | BS_AUTORADIOBUTTON, 0, "Radio3"},
}};

// Global policy page: the only page without a device group box and header.
constexpr std::array<ControlTemplate, 3> kPwrGlobal{{
    {IDC_PWRGLOBAL_ENABLE, K::CheckBox, 31, 50, 183, 10, kCheck, 0, "Check1"},
    {IDC_PWRGLOBAL_INFO_GROUP, K::GroupBox, 31, 72, 189, 48, kGroup, 0, "Static"},
    {IDC_PWRGLOBAL_INFO, K::Edit, 39, 83, 172, 30, kHeaderEdit, 0, ""},
}};

// Time settings page. Each up-down sits just right of its edit (145 + 29 = 174, spin at 179).
// UDS_WRAP carries its value round from one end to the other. Without UDS_SETBUDDYINT, unlike the
// automatic page's spin, it does not write its position into an edit itself.
constexpr std::array<ControlTemplate, 11> kPwrTime{{
    {IDC_PWRTIME_DEVICE_GROUP, K::GroupBox, 5, 6, 242, 41, kGroup, 0, "Static"},
    {IDC_PWRTIME_HEADER, K::Edit, 100, 18, 137, 25, kHeaderEdit, 0, ""},
    {IDC_PWRTIME_INFO_GROUP, K::GroupBox, 5, 54, 242, 74, kGroup, 0, "Static"},
    {IDC_PWRTIME_INFO, K::Edit, 14, 66, 221, 55, kHeaderEdit, 0, ""},
    {IDC_PWRTIME_TIME_GROUP, K::GroupBox, 5, 134, 242, 58, kGroup, 0, "Static"},
    {IDC_PWRTIME_DOWN_CHECK, K::CheckBox, 29, 147, 82, 10, kCheck, 0, "Check1"},
    {IDC_PWRTIME_DOWN_EDIT, K::Edit, 145, 145, 29, 14, kValueEdit, 0, ""},
    {IDC_PWRTIME_DOWN_SPIN, K::UpDown, 179, 144, 11, 15, kChild | UDS_WRAP | UDS_ARROWKEYS, 0, "Spin1"},
    {IDC_PWRTIME_UP_CHECK, K::CheckBox, 29, 168, 82, 10, kCheck, 0, "Check2"},
    {IDC_PWRTIME_UP_EDIT, K::Edit, 145, 165, 30, 15, kValueEdit, 0, ""},
    {IDC_PWRTIME_UP_SPIN, K::UpDown, 179, 165, 11, 15, kChild | UDS_WRAP | UDS_ARROWKEYS, 0, "Spin2"},
}};

// Manual power page: two push buttons, power down above power up, 54 units apart (77 and 131).
constexpr std::array<ControlTemplate, 4> kPwrManual{{
    {IDC_PWRMANUAL_DEVICE_GROUP, K::GroupBox, 7, 7, 243, 42, kGroup, 0, "Static"},
    {IDC_PWRMANUAL_HEADER, K::Edit, 100, 16, 140, 27, kHeaderEdit, 0, ""},
    {IDC_PWRMANUAL_POWER_DOWN, K::PushButton, 7, 77, 78, 23, kPush, 0, "Button1"},
    {IDC_PWRMANUAL_POWER_UP, K::PushButton, 7, 131, 78, 23, kPush, 0, "Button2"},
}};

// Automatic power page. The spin has UDS_SETBUDDYINT, so it writes its position as text into its
// buddy, and UDS_ALIGNRIGHT places it at the buddy's right edge. The minutes label is a borderless
// read-only edit rather than a static.
constexpr std::array<ControlTemplate, 9> kPwrAuto{{
    {IDC_PWRAUTO_DEVICE_GROUP, K::GroupBox, 7, 6, 239, 41, kGroup, 0, "Static"},
    {IDC_PWRAUTO_HEADER, K::Edit, 100, 16, 138, 27, kHeaderEdit, 0, ""},
    {IDC_PWRAUTO_INFO_GROUP, K::GroupBox, 7, 52, 239, 98, kGroup, 0, "Static"},
    {IDC_PWRAUTO_INFO, K::Edit, 18, 63, 221, 82, kHeaderEdit, 0, ""},
    {IDC_PWRAUTO_CONFIG_GROUP, K::GroupBox, 7, 155, 240, 37, kGroup, 0, "Static"},
    {IDC_PWRAUTO_CHECK, K::CheckBox, 25, 171, 88, 10, kCheck, 0, "Check1"},
    {IDC_PWRAUTO_MINUTES, K::Edit, 117, 170, 30, 12, kValueEdit, 0, ""},
    {IDC_PWRAUTO_SPIN, K::UpDown, 149, 169, 11, 14,
     kChild | UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | WS_TABSTOP, 0, "Spin1"},
    {IDC_PWRAUTO_MINUTES_LABEL, K::Edit, 164, 171, 60, 12, kChild | ES_AUTOHSCROLL | ES_READONLY, 0, ""},
}};

// Removable media page: lock, unlock and eject buttons, 44 units apart (66, 110, 154).
constexpr std::array<ControlTemplate, 5> kRmvMedia{{
    {IDC_RMVMEDIA_DEVICE_GROUP, K::GroupBox, 7, 6, 245, 43, kGroup, 0, "Static"},
    {IDC_RMVMEDIA_HEADER, K::Edit, 100, 15, 147, 29, kHeaderEdit, 0, ""},
    {IDC_RMVMEDIA_LOCK, K::PushButton, 7, 66, 72, 24, kPush, 0, "Button1"},
    {IDC_RMVMEDIA_UNLOCK, K::PushButton, 7, 110, 72, 24, kPush, 0, "Button2"},
    {IDC_RMVMEDIA_EJECT, K::PushButton, 7, 154, 72, 24, kPush, 0, "Button3"},
}};

// Every template uses this face at point size 8, which DS_SETFONT in each frame style takes up.
constexpr const char* kFont = "MS Sans Serif";

// The logo page has no template size of its own in the design; it is as
// large as the largest page, so the sheet, sized from it, holds every page.
const std::array<DialogTemplate, 11> kTemplates{{
    {IDD_ABOUTBOX, 0, 0, 235, 42, DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
     "About Quorvel SCSI Tools", kFont, 8, kAbout},
    {IDD_QVLTOOLS_DIALOG, 0, 0, 409, 239,
     DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
     WS_EX_DLGMODALFRAME, "Quorvel SCSI Tools", kFont, 8, kMain},
    {IDD_DEVINFO, 0, 0, 253, 199, kPage, 0, "", kFont, 8, kDevInfo},
    {IDD_RWCACHE, 0, 0, 255, 199, kPage, 0, "", kFont, 8, kRwCache},
    {IDD_MODEPAGES, 0, 0, 255, 198, kPage, 0, "", kFont, 8, kModePages},
    {IDD_QVLPLY, 0, 0, 262, 199, kPage, 0, "", kFont, 8, {}},
    {IDD_PWRGLOBAL, 0, 0, 256, 199, kPage, 0, "", kFont, 8, kPwrGlobal},
    {IDD_PWRTIME, 0, 0, 257, 199, kPage, 0, "", kFont, 8, kPwrTime},
    {IDD_PWRMANUAL, 0, 0, 257, 199, kPage, 0, "", kFont, 8, kPwrManual},
    {IDD_PWRAUTO, 0, 0, 253, 199, kPage, 0, "", kFont, 8, kPwrAuto},
    {IDD_RMVMEDIA, 0, 0, 262, 196, kPage, 0, "", kFont, 8, kRmvMedia},
}};

}  // namespace

// Linear search over all eleven templates. The pointer refers to the static table, so it stays
// valid for the program's life. Null when no template has the number; with duplicate numbers the
// first would win.
const DialogTemplate* FindDialogTemplate(UINT id) {
  auto it = std::find_if(kTemplates.begin(), kTemplates.end(),
                         [id](const DialogTemplate& t) { return t.id == id; });
  return it == kTemplates.end() ? nullptr : &*it;
}

// A span over the static table in its own order. It borrows the array rather than copying it.
std::span<const DialogTemplate> AllDialogTemplates() { return kTemplates; }

}  // namespace qvl::res
