/*
 * Pins every compiled-in dialog template to a hand-written table of sizes and controls, then
 * checks captions, window styles and the control styles the pages rely on. Finally it checks
 * geometry over AllDialogTemplates: every control inside its dialog, no id repeated, and no two
 * non-group controls overlapping. The table drives the first test; the geometry test walks the
 * real templates, so it also covers any template the table lacks, and the first test's count check
 * fails in that case.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ui/window_styles.h"
#include "resources/dialog_templates.h"

namespace {

using qvl::res::ControlKind;
using qvl::res::ControlTemplate;
using qvl::res::DialogTemplate;
using qvl::res::FindDialogTemplate;

// One row of the table; id -1 marks controls without an id of their own, such as the About box's
// icon and label.
struct ExpectedControl {
  int id;
  ControlKind kind;
  int x, y, cx, cy;
};

// Expected size of a template and its controls, listed in the order the template stores them,
// since the test compares them by index.
struct ExpectedTemplate {
  UINT id;
  int cx, cy;
  std::vector<ExpectedControl> controls;  // in template order
};

// Short aliases keep each row of the table on one line.
constexpr ControlKind kGroup = ControlKind::GroupBox;
constexpr ControlKind kEdit = ControlKind::Edit;
constexpr ControlKind kCheck = ControlKind::CheckBox;
constexpr ControlKind kRadio = ControlKind::RadioButton;
constexpr ControlKind kPush = ControlKind::PushButton;
constexpr ControlKind kStatic = ControlKind::Static;

// Every template of the tool with the numbers, kinds, places and sizes of
// its controls. The label sizes of 135 and the whole of 100 and 181's size
// are ours; everything else is the tool's layout.
const std::vector<ExpectedTemplate>& Expected() {
  // Built once on first call and returned by reference, so both uses in the first test read the
  // same table.
  static const std::vector<ExpectedTemplate> templates = {
      {100, 235, 42, {{-1, ControlKind::Icon, 11, 10, 20, 20}, {-1, kStatic, 40, 16, 150, 8}, {1, kPush, 196, 8, 32, 14}}},
      {102,
       409,
       239,
       {{1082, kRadio, 6, 7, 120, 17},
        {1083, kRadio, 6, 30, 120, 17},
        {1084, kRadio, 6, 54, 120, 17},
        {1001, ControlKind::TreeView, 6, 88, 120, 144}}},
      {130,
       253,
       199,
       {{1042, kGroup, 8, 6, 238, 42},
        {1011, kEdit, 98, 17, 126, 24},
        {1053, kGroup, 8, 59, 238, 133},
        {1052, ControlKind::ListView, 18, 72, 216, 111}}},
      {135,
       255,
       199,
       {{1041, kGroup, 8, 6, 238, 43},   {1013, kEdit, 97, 18, 128, 26},    {1134, kGroup, 7, 57, 240, 57},
        {1135, kEdit, 13, 69, 228, 42},  {1114, kCheck, 9, 120, 111, 10},   {1115, kCheck, 135, 120, 110, 10},
        {1125, kStatic, 15, 138, 50, 8}, {1116, kEdit, 78, 135, 47, 12},    {1126, kStatic, 15, 153, 50, 8},
        {1117, kEdit, 78, 150, 47, 12},  {1127, kStatic, 15, 168, 50, 8},   {1118, kEdit, 78, 165, 47, 12},
        {1128, kStatic, 15, 183, 50, 8}, {1119, kEdit, 78, 180, 47, 12},    {1129, kStatic, 138, 138, 50, 8},
        {1120, kEdit, 201, 135, 47, 12}, {1130, kStatic, 138, 153, 50, 8},  {1121, kEdit, 201, 150, 47, 12},
        {1131, kStatic, 138, 168, 50, 8}, {1122, kEdit, 201, 165, 47, 12},  {1133, kStatic, 138, 183, 50, 8},
        {1123, kEdit, 201, 180, 47, 12}}},
      {136,
       255,
       198,
       {{1050, kGroup, 7, 7, 239, 42},
        {1051, kEdit, 97, 17, 131, 24},
        {1044, ControlKind::TreeView, 7, 61, 82, 112},
        {1045, ControlKind::ListView, 101, 61, 145, 112},
        {1046, kRadio, 17, 180, 65, 10},
        {1048, kRadio, 106, 180, 65, 10},
        {1049, kRadio, 185, 180, 65, 10}}},
      {181, 262, 199, {}},
      {183, 256, 199, {{1091, kCheck, 31, 50, 183, 10}, {1094, kGroup, 31, 72, 189, 48}, {1093, kEdit, 39, 83, 172, 30}}},
      {184,
       257,
       199,
       {{1097, kGroup, 5, 6, 242, 41},
        {1095, kEdit, 100, 18, 137, 25},
        {1105, kGroup, 5, 54, 242, 74},
        {1106, kEdit, 14, 66, 221, 55},
        {1096, kGroup, 5, 134, 242, 58},
        {1098, kCheck, 29, 147, 82, 10},
        {1100, kEdit, 145, 145, 29, 14},
        {1101, ControlKind::UpDown, 179, 144, 11, 15},
        {1099, kCheck, 29, 168, 82, 10},
        {1102, kEdit, 145, 165, 30, 15},
        {1103, ControlKind::UpDown, 179, 165, 11, 15}}},
      {185,
       257,
       199,
       {{1107, kGroup, 7, 7, 243, 42},
        {1108, kEdit, 100, 16, 140, 27},
        {1110, kPush, 7, 77, 78, 23},
        {1111, kPush, 7, 131, 78, 23}}},
      {190,
       253,
       199,
       {{1148, kGroup, 7, 6, 239, 41},
        {1150, kEdit, 100, 16, 138, 27},
        {1151, kGroup, 7, 52, 239, 98},
        {1152, kEdit, 18, 63, 221, 82},
        {1149, kGroup, 7, 155, 240, 37},
        {1153, kCheck, 25, 171, 88, 10},
        {1154, kEdit, 117, 170, 30, 12},
        {1155, ControlKind::UpDown, 149, 169, 11, 14},
        {1156, kEdit, 164, 171, 60, 12}}},
      {192,
       262,
       196,
       {{1157, kGroup, 7, 6, 245, 43},
        {1158, kEdit, 100, 15, 147, 29},
        {1159, kPush, 7, 66, 72, 24},
        {1160, kPush, 7, 110, 72, 24},
        {1161, kPush, 7, 154, 72, 24}}},
  };
  return templates;
}

TEST(DialogTemplates, EveryTemplateHasItsControlsInOrder) {
  for (const ExpectedTemplate& expected : Expected()) {
    SCOPED_TRACE("template " + std::to_string(expected.id));
    const DialogTemplate* dialog = FindDialogTemplate(expected.id);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->cx, expected.cx);
    EXPECT_EQ(dialog->cy, expected.cy);
    EXPECT_EQ(dialog->pointSize, 8);
    // Asserting the count stops the index loop below from reading past either list.
    ASSERT_EQ(dialog->controls.size(), expected.controls.size());
    for (size_t i = 0; i < expected.controls.size(); ++i) {
      const ExpectedControl& want = expected.controls[i];
      const ControlTemplate& got = dialog->controls[i];
      SCOPED_TRACE("control " + std::to_string(want.id));
      EXPECT_EQ(got.id, want.id);
      // On a mismatch, the failure message also prints the kind's name.
      EXPECT_EQ(got.kind, want.kind) << qvl::res::ControlKindName(got.kind);
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.cx, want.cx);
      EXPECT_EQ(got.cy, want.cy);
    }
  }
  // Equal counts mean that no template exists beyond those in the table; 101 is checked separately
  // as a number with no template.
  EXPECT_EQ(qvl::res::AllDialogTemplates().size(), Expected().size());
  EXPECT_EQ(FindDialogTemplate(101), nullptr);
}

TEST(DialogTemplates, CaptionsAndWindowKinds) {
  const DialogTemplate* about = FindDialogTemplate(100);
  const DialogTemplate* main = FindDialogTemplate(102);
  ASSERT_TRUE(about && main);
  EXPECT_STREQ(about->caption, "About Quorvel SCSI Tools");
  // The About icon control carries its picture's number as text, and 187 is one of the 32 by 32
  // icons that pictures_test renders.
  EXPECT_STREQ(about->FindControl(-1)->text, "187");  // the About icon
  // Index 1 is the label, following the table's order for template 100.
  EXPECT_STREQ(about->controls[1].text, "Quorvel SCSI Tools Version 1.10.00");
  EXPECT_STREQ(main->caption, "Quorvel SCSI Tools");
  const DWORD mainStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_CENTER | DS_MODALFRAME;
  // Masking checks only that each of these bits is present; the template may carry other bits as
  // well.
  EXPECT_EQ(main->style & mainStyle, mainStyle);
  for (UINT page : {130u, 135u, 136u, 181u, 183u, 184u, 185u, 190u, 192u}) {
    // Every page template is a child window, so it can be placed inside the main dialog.
    EXPECT_TRUE(FindDialogTemplate(page)->style & WS_CHILD) << "page " << page;
  }
}

// The styles the pages' behaviour depends on.
TEST(DialogTemplates, ControlStylesTheBehaviourReliesOn) {
  // set lists bits that must all be present and clear lists bits that must all be absent; other
  // bits are not checked.
  struct StyleCase {
    UINT dialog;
    int control;
    DWORD set;
    DWORD clear;
  };
  // For example, 1082 carries WS_GROUP and 1083 and 1084 do not, so the three push-like radios
  // form one group starting at 1082.
  const StyleCase cases[] = {
      {102, 1082, BS_AUTORADIOBUTTON | BS_PUSHLIKE | WS_GROUP, 0},
      {102, 1083, BS_AUTORADIOBUTTON | BS_PUSHLIKE, WS_GROUP},
      {102, 1084, BS_AUTORADIOBUTTON | BS_PUSHLIKE, WS_GROUP},
      {102, 1001, TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS |
                      WS_BORDER | WS_GROUP, 0},
      {130, 1011, ES_MULTILINE | ES_READONLY, WS_BORDER},
      {130, 1052, LVS_REPORT | LVS_NOSORTHEADER | WS_BORDER, 0},
      {135, 1114, BS_AUTOCHECKBOX, 0},
      {135, 1116, ES_READONLY | WS_BORDER, ES_MULTILINE},
      {135, 1135, ES_MULTILINE | ES_READONLY, WS_BORDER},
      {136, 1044, TVS_HASLINES | TVS_SHOWSELALWAYS | TVS_DISABLEDRAGDROP | WS_BORDER, TVS_HASBUTTONS},
      {136, 1045, LVS_REPORT | LVS_NOSORTHEADER | WS_BORDER, 0},
      {136, 1046, BS_AUTORADIOBUTTON | WS_GROUP, 0},
      {136, 1048, BS_AUTORADIOBUTTON, WS_GROUP},
      {136, 1049, BS_AUTORADIOBUTTON, WS_GROUP},
      {183, 1091, BS_AUTOCHECKBOX | WS_TABSTOP, 0},
      {184, 1100, ES_READONLY | WS_BORDER, 0},
      {184, 1101, UDS_WRAP | UDS_ARROWKEYS, UDS_SETBUDDYINT | UDS_ALIGNRIGHT},
      {184, 1103, UDS_WRAP | UDS_ARROWKEYS, UDS_SETBUDDYINT | UDS_ALIGNRIGHT},
      {190, 1153, BS_AUTOCHECKBOX | WS_TABSTOP, 0},
      {190, 1154, ES_READONLY | WS_BORDER, 0},
      {190, 1155, UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | WS_TABSTOP, 0},
      {190, 1156, ES_READONLY, WS_BORDER},
      {192, 1158, ES_MULTILINE | ES_READONLY, WS_BORDER},
  };
  for (const StyleCase& c : cases) {
    const ControlTemplate* control = FindDialogTemplate(c.dialog)->FindControl(c.control);
    ASSERT_NE(control, nullptr) << c.dialog << "/" << c.control;
    // Testing the bits through the mask passes when extra bits are present as well.
    EXPECT_EQ(control->style & c.set, c.set) << c.dialog << "/" << c.control;
    EXPECT_EQ(control->style & c.clear, 0u) << c.dialog << "/" << c.control;
  }
}

// A layout typo shows as a control outside its dialog or on top of another.
TEST(DialogTemplates, ControlsLieInsideTheirDialogAndDoNotOverlap) {
  // Walks every template the module has, not only those in the table.
  for (const DialogTemplate& dialog : qvl::res::AllDialogTemplates()) {
    SCOPED_TRACE("template " + std::to_string(dialog.id));
    std::set<int> ids;
    for (const ControlTemplate& c : dialog.controls) {
      EXPECT_GE(c.x, 0);
      EXPECT_GE(c.y, 0);
      // The right edge must stay within the dialog; for example, 1123 in template 135 ends at 201
      // + 47 = 248, inside the width of 255.
      EXPECT_LE(c.x + c.cx, dialog.cx) << c.id;
      EXPECT_LE(c.y + c.cy, dialog.cy) << c.id;
      // Unnumbered controls share -1, so only real ids must be unique.
      if (c.id != -1) {
        EXPECT_TRUE(ids.insert(c.id).second) << "control " << c.id << " twice";
      }
    }
    for (size_t i = 0; i < dialog.controls.size(); ++i) {
      for (size_t j = i + 1; j < dialog.controls.size(); ++j) {
        const ControlTemplate& a = dialog.controls[i];
        const ControlTemplate& b = dialog.controls[j];
        // Group boxes are skipped because they are drawn around other controls and so always
        // enclose them.
        if (a.kind == ControlKind::GroupBox || b.kind == ControlKind::GroupBox) continue;
        // Two rectangles are apart when one lies wholly to the left of, right of, above or below
        // the other; edges that merely touch count as apart because the test uses <=.
        bool apart = a.x + a.cx <= b.x || b.x + b.cx <= a.x || a.y + a.cy <= b.y || b.y + b.cy <= a.y;
        EXPECT_TRUE(apart) << a.id << " overlaps " << b.id;
      }
    }
  }
}

}  // namespace
