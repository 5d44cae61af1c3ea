/*
 * Exercises the window framework through its public calls on dialogs built from the test
 * resources. Each test creates a HostDialog and a page from a template number, then drives the
 * controls by number or through the Qt widget that GetSafeHwnd returns, and checks what the
 * framework reports back. Data exchange tests override DoDataExchange and call UpdateData in both
 * directions. Modal tests queue an action from OnInitDialog with a zero timer so that it runs
 * inside DoModal's loop. A test that replaces the message box hook or the resource provider puts
 * the previous one back, so later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// ---- controls by number

TEST(Controls, TextsByNumberKeepTheirLineEnds) {
  HostDialog host;
  CDialog page(IDD_TEST_TEXT);
  // Create builds the page's controls from the template as children of host; GetDlgItem finds them
  // only afterwards.
  ASSERT_TRUE(page.Create(IDD_TEST_TEXT, &host));
  // The lines are separated by CR LF. The text must come back byte for byte, while the multi-line
  // edit shows it as three separate lines.
  const char* header = "QUORVEL  FASTDISK 2100    \r\nRevision: 1.04\r\nSCSI ID: 3  LUN: 0";
  page.SetDlgItemText(IDC_TEST_HEADER, header);
  CString back;
  page.GetDlgItemText(IDC_TEST_HEADER, back);
  EXPECT_EQ(back, header);
  // GetSafeHwnd yields the Qt widget behind the control, so the cast lets the test see what the
  // screen shows.
  auto* edit = static_cast<QPlainTextEdit*>(page.GetDlgItem(IDC_TEST_HEADER)->GetSafeHwnd());
  EXPECT_EQ(edit->document()->blockCount(), 3);  // three lines on screen
  EXPECT_TRUE(edit->isReadOnly());

  page.SetDlgItemText(IDC_TEST_GROUP, "Device");
  page.GetDlgItemText(IDC_TEST_GROUP, back);
  EXPECT_EQ(back, "Device");
  // Four bytes hold three characters and the terminator, so "Device" is cut to "Dev" and the
  // returned count leaves out the terminator.
  char buffer[4];
  EXPECT_EQ(page.GetDlgItemText(IDC_TEST_GROUP, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "Dev");
  // The page has no control 4242: GetDlgItem answers null and SetDlgItemText on that number must
  // be harmless.
  EXPECT_EQ(page.GetDlgItem(4242), nullptr);
  page.SetDlgItemText(4242, "nowhere");  // no such control: nothing happens
}

TEST(Controls, NumbersAndStatesOfTheControls) {
  HostDialog host;
  CDialog page(IDD_TEST_NUMBER);
  ASSERT_TRUE(page.Create(IDD_TEST_NUMBER, &host));
  page.ShowWindow(SW_SHOW);
  CWnd* check = page.GetDlgItem(IDC_TEST_CHECK);
  EXPECT_EQ(check->GetDlgCtrlID(), IDC_TEST_CHECK);
  // GetStyle reports the styles the template gave the control.
  EXPECT_TRUE(check->GetStyle() & BS_AUTOCHECKBOX);

  page.CheckDlgButton(IDC_TEST_CHECK, BST_CHECKED);
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_TEST_CHECK), BST_CHECKED);
  EXPECT_EQ(static_cast<CButton*>(check)->GetCheck(), BST_CHECKED);
  // Clicking the widget goes the same way as a user's click, so the automatic check box flips from
  // checked to unchecked.
  static_cast<QAbstractButton*>(check->GetSafeHwnd())->click();  // an automatic check box toggles
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_TEST_CHECK), BST_UNCHECKED);

  CWnd* minutes = page.GetDlgItem(IDC_TEST_NUMBER);
  EXPECT_TRUE(minutes->IsWindowEnabled());
  // As in the Windows API, EnableWindow returns whether the window was disabled before the call:
  // FALSE here, and TRUE when it is re-enabled below.
  EXPECT_FALSE(minutes->EnableWindow(FALSE));  // it was enabled
  EXPECT_FALSE(minutes->IsWindowEnabled());
  // Disabling is mirrored in the style bits as WS_DISABLED.
  EXPECT_TRUE(minutes->GetStyle() & WS_DISABLED);
  EXPECT_TRUE(minutes->EnableWindow(TRUE));    // it was disabled
  minutes->ShowWindow(SW_HIDE);
  EXPECT_FALSE(minutes->IsWindowVisible());
  minutes->ShowWindow(SW_SHOW);
  EXPECT_TRUE(minutes->IsWindowVisible());

  page.SetDlgItemInt(IDC_TEST_NUMBER, 15);
  BOOL ok = FALSE;
  EXPECT_EQ(page.GetDlgItemInt(IDC_TEST_NUMBER, &ok), 15u);
  EXPECT_TRUE(ok);
  // "1x" is not a whole number, so the read sets ok to FALSE; its return value is not checked
  // here.
  page.SetDlgItemText(IDC_TEST_NUMBER, "1x");
  page.GetDlgItemInt(IDC_TEST_NUMBER, &ok);
  EXPECT_FALSE(ok);
}

// Text to number as the platform reads it: blanks around the number, one
// sign in front, and nothing outside the type's range.
TEST(Controls, NumbersReadFromTextKeepToTheirTypesRange) {
  // isSigned is passed to GetDlgItemInt, translated is the expected flag, and value is the
  // expected result, which is 0 whenever the text is refused.
  struct Case {
    const char* text;
    BOOL isSigned;
    bool translated;
    UINT value;
  };
  // Worked cases: " -15 " read as signed gives static_cast<UINT>(-15), that is 4294967281.
  // "3000000000" fits a UINT but is above 2147483647, so it is refused as signed. "-0" is refused
  // as unsigned because any minus sign is. "\t7" is refused while "  15" is taken, so only spaces
  // count as blanks.
  const Case cases[] = {
      {"15", TRUE, true, 15u},
      {"  15", TRUE, true, 15u},
      {"15  ", FALSE, true, 15u},
      {" -15 ", TRUE, true, static_cast<UINT>(-15)},
      {"+15", FALSE, true, 15u},
      {"007", FALSE, true, 7u},
      {"2147483647", TRUE, true, 2147483647u},
      {"-2147483648", TRUE, true, 0x80000000u},
      {"4294967295", FALSE, true, 4294967295u},
      // Out of range.
      {"2147483648", TRUE, false, 0u},
      {"-2147483649", TRUE, false, 0u},
      {"3000000000", TRUE, false, 0u},
      {"4294967296", FALSE, false, 0u},
      {"4294967297", FALSE, false, 0u},
      {"4294967297", TRUE, false, 0u},
      {"18446744073709551617", FALSE, false, 0u},
      {"99999999999999999999999", TRUE, false, 0u},
      // Signs.
      {"-15", FALSE, false, 0u},
      {"-0", FALSE, false, 0u},
      {"+-5", TRUE, false, 0u},
      {"--5", TRUE, false, 0u},
      {"- 5", TRUE, false, 0u},
      {"-", TRUE, false, 0u},
      // Not a number.
      {"", TRUE, false, 0u},
      {"   ", FALSE, false, 0u},
      {"1x", TRUE, false, 0u},
      {"1 2", FALSE, false, 0u},
      {"\t7", TRUE, false, 0u},
  };
  HostDialog host;
  CDialog page(IDD_TEST_NUMBER);
  ASSERT_TRUE(page.Create(IDD_TEST_NUMBER, &host));
  for (const Case& c : cases) {
    // The trace names the text and its signedness so that a failing case can be identified in the
    // output.
    SCOPED_TRACE(std::string("\"") + c.text + (c.isSigned ? "\" signed" : "\" unsigned"));
    page.SetDlgItemText(IDC_TEST_NUMBER, c.text);
    // The flag starts at the opposite of the expected outcome, so the check passes only if
    // GetDlgItemInt actually writes it.
    BOOL translated = !c.translated;
    EXPECT_EQ(page.GetDlgItemInt(IDC_TEST_NUMBER, &translated, c.isSigned), c.value);
    EXPECT_EQ(translated, c.translated ? TRUE : FALSE);
  }
}

TEST(Controls, WindowRectanglesAreOnTheScreen) {
  HostDialog host;
  CDialog page(IDD_TEST_TEXT);
  ASSERT_TRUE(page.Create(IDD_TEST_TEXT, &host));
  // The page is placed at 30,20 with size 400 by 300 inside the host's client area.
  page.MoveWindow(30, 20, 400, 300);
  CRect pageRect, groupRect;
  // GetWindowRect gives screen coordinates. The test expects the group's offset from the page to
  // equal the group widget's geometry, which Qt keeps relative to its parent.
  page.GetWindowRect(pageRect);
  page.GetDlgItem(IDC_TEST_GROUP)->GetWindowRect(groupRect);
  const QRect group = page.GetDlgItem(IDC_TEST_GROUP)->GetSafeHwnd()->geometry();
  EXPECT_EQ(groupRect.left - pageRect.left, group.left());
  EXPECT_EQ(groupRect.top - pageRect.top, group.top());
  EXPECT_EQ(groupRect.Width(), group.width());
  CRect hostRect;
  host.GetWindowRect(hostRect);
  CRect inHost = pageRect;
  // Mapping the page's screen rectangle into the host's client area recovers the values given to
  // MoveWindow.
  host.ScreenToClient(inHost);
  EXPECT_EQ(inHost.left, 30);
  EXPECT_EQ(inHost.top, 20);
  EXPECT_EQ(inHost.Width(), 400);
}

// ---- message map routing and data exchange

class ChoiceDialog : public CDialog {
 public:
  ChoiceDialog() : CDialog(IDD_TEST_CHOICE) {}
  // Holds the control numbers of the click handlers, in the order they ran.
  std::vector<int> clicks;
  // Zero-based index of the checked radio button of the group that DDX_Radio reads and writes; -1
  // means none is checked.
  int m_pageControl = 0;
  // Bound to the tree control by DDX_Control, so calls on this member reach the control on the
  // page.
  CTreeCtrl m_tree;

 protected:
  // Runs once at Create to load members into controls, and on each UpdateData. DDX_Radio takes
  // IDC_TEST_FIRST as index 0 of its group, so the three buttons map to 0, 1 and 2.
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_TEST_CHOICE_TREE, m_tree);
    DDX_Radio(pDX, IDC_TEST_FIRST, m_pageControl);
  }
  void OnCurrent() { clicks.push_back(IDC_TEST_FIRST); }
  void OnSaved() { clicks.push_back(IDC_TEST_THIRD); }
  DECLARE_MESSAGE_MAP()
};

// Only First and Third have BN_CLICKED entries, so clicks on Second reach no handler.
BEGIN_MESSAGE_MAP(ChoiceDialog, CDialog)
ON_BN_CLICKED(IDC_TEST_FIRST, &ChoiceDialog::OnCurrent)
ON_BN_CLICKED(IDC_TEST_THIRD, &ChoiceDialog::OnSaved)
END_MESSAGE_MAP()

TEST(DataExchange, RadioGroupsAndBoundControls) {
  HostDialog host;
  ChoiceDialog page;
  ASSERT_TRUE(page.Create(IDD_TEST_CHOICE, &host));
  // Initialisation loaded index 0: "Current" checked.
  EXPECT_EQ(page.GetCheckedRadioButton(IDC_TEST_FIRST, IDC_TEST_THIRD), IDC_TEST_FIRST);

  auto click = [&](int id) { static_cast<QAbstractButton*>(page.GetDlgItem(id)->GetSafeHwnd())->click(); };
  click(IDC_TEST_THIRD);
  click(IDC_TEST_SECOND);  // no handler: nobody hears it
  click(IDC_TEST_FIRST);
  EXPECT_EQ(page.clicks, (std::vector<int>{IDC_TEST_THIRD, IDC_TEST_FIRST}));
  click(IDC_TEST_THIRD);
  // Automatic radio buttons of one group uncheck the others, so checking Third cleared First.
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_TEST_FIRST), BST_UNCHECKED);  // one of the group at a time
  // Reading the controls into the members turns the checked Third into index 2.
  ASSERT_TRUE(page.UpdateData(TRUE));
  EXPECT_EQ(page.m_pageControl, 2);

  // Writing -1 back unchecks every button of the group, so GetCheckedRadioButton reports 0.
  page.m_pageControl = -1;
  page.UpdateData(FALSE);
  EXPECT_EQ(page.GetCheckedRadioButton(IDC_TEST_FIRST, IDC_TEST_THIRD), 0);
  // CheckRadioButton checks Second and clears the rest of the range, so the next read gives index
  // 1.
  page.CheckRadioButton(IDC_TEST_FIRST, IDC_TEST_THIRD, IDC_TEST_SECOND);
  page.UpdateData(TRUE);
  EXPECT_EQ(page.m_pageControl, 1);

  // The bound member and the control by number are one control.
  page.m_tree.InsertItem("Mode Pages");
  EXPECT_EQ(static_cast<CTreeCtrl*>(page.GetDlgItem(IDC_TEST_CHOICE_TREE))->GetCount(), 1u);
  // DestroyWindow also detaches the bound member, so it answers a null handle and a count of 0
  // rather than reaching a destroyed widget.
  page.DestroyWindow();
  EXPECT_EQ(page.m_tree.GetSafeHwnd(), nullptr);
  EXPECT_EQ(page.m_tree.GetCount(), 0u);
}

// A number bound to an int member.
class NumberDialog : public CDialog {
 public:
  NumberDialog() : CDialog(IDD_TEST_NUMBER) {}
  // Create loads this value into the edit, which is why it first shows "42".
  int m_number = 42;

 protected:
  // On save, DDX_Text parses the edit as an int. A text that is out of range or not a number
  // brings up one message box, makes UpdateData return FALSE and leaves the member as it was.
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_TEST_NUMBER, m_number);
  }
};

TEST(DataExchange, ANumberOutsideTheMembersRangeIsRefusedAndTheMemberKept) {
  struct Case {
    const char* text;
    bool taken;
    int value;  // of the member afterwards
  };
  // -2147483648 is spelled as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const Case cases[] = {
      {"17", true, 17},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483647", true, 2147483647},
      {"3000000000", false, 42},
      {"4294967297", false, 42},
      {"-2147483649", false, 42},
      {"", false, 42},
      {"12 apples", false, 42},
  };
  HostDialog host;
  NumberDialog page;
  ASSERT_TRUE(page.Create(IDD_TEST_NUMBER, &host));
  CString shown;
  page.GetDlgItemText(IDC_TEST_NUMBER, shown);
  EXPECT_EQ(shown, "42");  // initialisation loaded the member
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<MessageBoxCall> calls;
    // Each box is recorded and answered with IDOK at once, so UpdateData never waits for a user.
    MessageBoxHook previous = SetMessageBoxHook([&](const MessageBoxCall& call) {
      calls.push_back(call);
      return IDOK;
    });
    // Resetting the member for each case lets a refused case prove that the member was left alone.
    page.m_number = 42;
    page.SetDlgItemText(IDC_TEST_NUMBER, c.text);
    const BOOL saved = page.UpdateData(TRUE);
    // The hook is restored before the assertions, because a failing ASSERT_EQ would leave the test
    // and would otherwise leave installed a hook that refers to the local calls vector.
    SetMessageBoxHook(previous);
    EXPECT_EQ(saved, c.taken ? TRUE : FALSE);
    EXPECT_EQ(page.m_number, c.value);
    if (c.taken) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].text, "Please enter an integer.");
      // Only the icon bits are compared, so other button flags in the type do not matter.
      EXPECT_EQ(calls[0].type & MB_ICONMASK, MB_ICONEXCLAMATION);
    }
  }
}

// ---- modal dialogs

class AboutDialog : public CDialog {
 public:
  AboutDialog() : CDialog(IDD_TEST_ABOUT) {}
  // A log of the lifecycle calls in order; the tests check its first and last entries.
  std::vector<std::string> events;
  std::function<void(AboutDialog&)> whileRunning;

  // Records whether the window already exists at initialisation. The action is queued with a zero
  // timer on the dialog's widget, so it runs once DoModal's loop processes events, and Qt drops
  // the call if that widget is destroyed first.
  BOOL OnInitDialog() override {
    events.push_back(GetSafeHwnd() ? "init with window" : "init without window");
    CDialog::OnInitDialog();
    if (whileRunning) QTimer::singleShot(0, GetSafeHwnd(), [this] { whileRunning(*this); });
    return TRUE;
  }
  void OnOK() override {
    events.push_back("ok");
    CDialog::OnOK();
  }
  // Logs whether the dialog is still visible when destroyed; the tests expect it to be hidden by
  // then.
  void OnDestroy() override {
    events.push_back(IsWindowVisible() ? "destroy while shown" : "destroy");
    CDialog::OnDestroy();
  }
};

TEST(ModalDialog, RunsUntilEndedThenDestroysItsWindow) {
  struct Case {
    const char* name;
    std::function<void(AboutDialog&)> action;
    INT_PTR result;
  };
  // Escape and the close box cancel. Enter reaches OK because the template makes OK the default
  // push button. A posted WM_COMMAND with BN_CLICKED for IDOK acts like a click, and EndDialog(42)
  // makes DoModal return 42.
  const Case cases[] = {
      {"OK button", [](AboutDialog& d) { static_cast<QAbstractButton*>(d.GetDlgItem(IDOK)->GetSafeHwnd())->click(); },
       IDOK},
      {"Escape", [](AboutDialog& d) { QTest::keyClick(d.GetSafeHwnd(), Qt::Key_Escape); }, IDCANCEL},
      {"Enter", [](AboutDialog& d) { QTest::keyClick(d.GetSafeHwnd(), Qt::Key_Return); }, IDOK},
      {"posted command", [](AboutDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)); }, IDOK},
      {"close box", [](AboutDialog& d) { d.GetSafeHwnd()->close(); }, IDCANCEL},
      {"own result", [](AboutDialog& d) { d.EndDialog(42); }, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dialog for each case keeps the event logs apart.
    AboutDialog about;
    about.whileRunning = c.action;
    EXPECT_EQ(about.DoModal(), c.result);
    ASSERT_GE(about.events.size(), 2u);
    EXPECT_EQ(about.events.front(), "init with window");
    EXPECT_EQ(about.events.back(), "destroy");
    // By the time DoModal returns, the dialog's window is gone.
    EXPECT_EQ(about.GetSafeHwnd(), nullptr);
  }
}

TEST(ModalDialog, EndedDuringInitialisationItNeverRuns) {
  class Quick : public CDialog {
   public:
    Quick() : CDialog(IDD_TEST_ABOUT) {}
    bool shown = false;
    BOOL OnInitDialog() override {
      // Ending the dialog inside OnInitDialog makes DoModal return 7 without ever showing the
      // dialog.
      EndDialog(7);
      return TRUE;
    }
    void OnDestroy() override { shown = IsWindowVisible(); }
  } quick;
  EXPECT_EQ(quick.DoModal(), 7);
  EXPECT_FALSE(quick.shown);
  // No template has number 999, so DoModal fails with -1.
  CDialog missing(999);
  EXPECT_EQ(missing.DoModal(), -1);
}

TEST(ModalDialog, SystemMenuEntriesBecomeSystemCommands) {
  class WithMenu : public CDialog {
   public:
    WithMenu() : CDialog(IDD_TEST_HOST) {}
    std::vector<UINT> commands;
    // Records each system command and then lets the default processing run.
    void OnSysCommand(UINT id, LPARAM lParam) override {
      commands.push_back(id);
      CDialog::OnSysCommand(id, lParam);
    }
  } dialog;
  // The dialog is created without a parent; its template has WS_SYSMENU, so it has a system menu.
  ASSERT_TRUE(dialog.Create(IDD_TEST_HOST));
  // GetSystemMenu(FALSE) gives the menu itself for changes, and a second call sees the two
  // appended items.
  CMenu* menu = dialog.GetSystemMenu(FALSE);
  ASSERT_NE(menu, nullptr);
  const int standard = menu->GetMenuItemCount();
  menu->AppendMenu(MF_SEPARATOR);
  menu->AppendMenu(MF_STRING, IDM_TEST_COMMAND, "&About...");
  EXPECT_EQ(dialog.GetSystemMenu(FALSE)->GetMenuItemCount(), standard + 2);
  CString text;
  menu->GetMenuString(IDM_TEST_COMMAND, text, MF_BYCOMMAND);
  EXPECT_EQ(text, "&About...");
  dialog.SendMessage(WM_SYSCOMMAND, IDM_TEST_COMMAND);
  dialog.SendMessage(WM_SYSCOMMAND, SC_CLOSE);  // default processing: the Cancel command
  EXPECT_EQ(dialog.commands, (std::vector<UINT>{IDM_TEST_COMMAND, SC_CLOSE}));
  // The default handling of SC_CLOSE cancelled the dialog and hid it.
  EXPECT_FALSE(dialog.IsWindowVisible());
}

// ---- message boxes, wait cursor, invalidation

TEST(MessageBox, AHookRecordsAndAnswers) {
  std::vector<MessageBoxCall> calls;
  MessageBoxHook previous = SetMessageBoxHook([&](const MessageBoxCall& call) {
    calls.push_back(call);
    return IDCANCEL;
  });
  // A null caption is given the caption "Error".
  EXPECT_EQ(MessageBoxA(nullptr, "A library is missing.", nullptr, MB_OK | MB_ICONSTOP), IDCANCEL);
  // AfxMessageBox loads the string by number and uses the application's name as its caption, so an
  // application must exist first.
  CWinApp app("tester");
  EXPECT_EQ(AfxMessageBox(IDS_TEST_TEXT, MB_YESNO), IDCANCEL);
  SetMessageBoxHook(previous);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].owner, nullptr);
  EXPECT_EQ(calls[0].text, "A library is missing.");
  EXPECT_EQ(calls[0].caption, "Error");
  EXPECT_EQ(calls[0].type, MB_OK | MB_ICONSTOP);
  EXPECT_EQ(calls[1].text, "Text and list");
  EXPECT_EQ(calls[1].caption, "tester");
}

TEST(WaitCursor, ShownWhileAHandlerRuns) {
  EXPECT_FALSE(IsWaitCursorShown());
  {
    // Wait cursors nest: the cursor stays shown until the outermost one is destroyed.
    CWaitCursor wait;
    EXPECT_TRUE(IsWaitCursorShown());
    {
      CWaitCursor nested;
      EXPECT_TRUE(IsWaitCursorShown());
    }
    EXPECT_TRUE(IsWaitCursorShown());
  }
  EXPECT_FALSE(IsWaitCursorShown());
}

TEST(Invalidate, AnInvalidatedWindowIsPaintedAgain) {
  class Counting : public CDialog {
   public:
    Counting() : CDialog(IDD_TEST_ABOUT) {}
    int paints = 0;
    void OnPaint() override {
      // A CPaintDC is made on each paint call, so each call is counted exactly once.
      CPaintDC dc(this);
      ++paints;
    }
  } dialog;
  ASSERT_TRUE(dialog.Create(IDD_TEST_ABOUT));
  dialog.ShowWindow(SW_SHOW);
  // Processing events delivers the paints that are pending after the dialog is shown; UpdateWindow
  // then flushes any that are still outstanding.
  QCoreApplication::processEvents();
  dialog.UpdateWindow();
  QCoreApplication::processEvents();
  const int settled = dialog.paints;
  EXPECT_GT(settled, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.paints, settled);  // nothing invalid, nothing painted
  // Invalidation only schedules a repaint, which the next round of event processing delivers.
  dialog.Invalidate(TRUE);
  QCoreApplication::processEvents();
  EXPECT_GT(dialog.paints, settled);
  const int again = dialog.paints;
  CRect part(0, 0, 10, 10);
  dialog.InvalidateRect(part, TRUE);
  QCoreApplication::processEvents();
  EXPECT_GT(dialog.paints, again);
}

// ---- resources

// Without a provider the program has no resources: every lookup fails as
// it does for a number the program lacks.
TEST(Resources, WithoutAProviderNothingIsFound) {
  // AfxSetResourceProvider returns the provider it replaces; with nullptr set, every lookup fails.
  const qvl::ui::ResourceProvider* previous = AfxSetResourceProvider(nullptr);
  // A failed LoadString empties the string, so "kept?" does not survive.
  CString text("kept?");
  EXPECT_FALSE(text.LoadString(IDS_TEST_TEXT));
  EXPECT_TRUE(text.IsEmpty());
  CDialog page(IDD_TEST_TEXT);
  EXPECT_FALSE(page.Create(IDD_TEST_TEXT));
  EXPECT_EQ(page.DoModal(), -1);
  CBitmap bitmap;
  EXPECT_FALSE(bitmap.LoadBitmap(IDB_TEST_STRIP));
  EXPECT_EQ(LoadIconResource(IDI_TEST_ROUND), nullptr);
  // Putting the old provider back returns the nullptr set above; later tests depend on the
  // provider being there again.
  EXPECT_EQ(AfxSetResourceProvider(previous), nullptr);

  // Registered again, the same numbers are found.
  EXPECT_TRUE(text.LoadString(IDS_TEST_TEXT));
  EXPECT_EQ(text, "Text and list");
  EXPECT_TRUE(bitmap.LoadBitmap(IDB_TEST_STRIP));
  EXPECT_NE(LoadIconResource(IDI_TEST_ROUND), nullptr);
}

// ---- texts

TEST(CString, FormatsAndLoadsAsTheToolWritesIt) {
  CString header;
  // Format replaces the whole contents and keeps the blanks inside the arguments, and += appends.
  header.Format("%s %s\r\n", "QUORVEL ", "FASTDISK 2100   ");
  CString line;
  line.Format("SCSI ID: %d  LUN: %d", 3, 0);
  header += "Revision: ";
  header += line;
  EXPECT_EQ(header, "QUORVEL  FASTDISK 2100   \r\nRevision: SCSI ID: 3  LUN: 0");
  CString number;
  // %02x pads each value to two hex digits, so 0, 1, 0 and 0 give 0x00010000.
  number.Format("0x%02x%02x%02x%02x", 0, 1, 0, 0);
  EXPECT_EQ(number, "0x00010000");
  CString text;
  EXPECT_TRUE(text.LoadString(IDS_TEST_CHOICE));
  EXPECT_EQ(text, "Choices");
  // 4242 names no string, so the load fails and empties the text.
  EXPECT_FALSE(text.LoadString(4242));
  EXPECT_TRUE(text.IsEmpty());
  CString label("ID #7 EMULATED");
  // Left counts characters from the start, Mid starts at a zero-based index, and Find returns a
  // zero-based position.
  EXPECT_EQ(label.Left(5), "ID #7");
  EXPECT_EQ(label.Mid(6), "EMULATED");
  EXPECT_EQ(label.Find('#'), 3);
}

}  // namespace

namespace {

// A start-up hook that returns false ends the program without a message
// loop; its exit code is the application's.
TEST(Application, AStartUpHookReturningFalseEndsTheProgram) {
  class OneShot : public CWinApp {
   public:
    OneShot() : CWinApp("tester") {}
    int started = 0;
    BOOL InitInstance() override {
      ++started;
      return FALSE;
    }
    int ExitInstance() override { return 3; }
  } app;
  // A writable argv ending in a null pointer, shaped like the one main receives.
  char name[] = "tester";
  char* argv[] = {name, nullptr};
  // AfxWinMain runs InitInstance once and, because it returns FALSE, returns ExitInstance's value
  // without a message loop.
  EXPECT_EQ(AfxWinMain(1, argv), 3);
  EXPECT_EQ(app.started, 1);
  // AfxGetApp returns the CWinApp object that was constructed.
  EXPECT_EQ(AfxGetApp(), &app);
  // The application's LoadIcon finds the square icon through the registered provider.
  EXPECT_NE(app.LoadIcon(IDI_TEST_SQUARE), nullptr);
}

}  // namespace
